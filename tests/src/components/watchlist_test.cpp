/*
 * Mounts the watchlist column, or one of its rows alone, into a page host and checks the markup,
 * the market commands sent and the tab that ends up chosen. Column tests build an AppContexts
 * first and pass its contexts to the column; clicks, typing and submits go in through the host,
 * and their effects are read back from the app object. Reading the sent commands also takes them
 * off the channel, so each read covers just what came since the last one. Setting new props
 * updates the mounted column in place, which the node identity checks rely on.
 */
#include "src/components/watchlist.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "tests/src/components/harness.hpp"

namespace {

using namespace tolvane::components::watchlist;
using tolvane::components::Tab;
using tolvane::components::testing::AppContexts;
using tolvane::components::testing::Mounted;
using tolvane_core::listings::GateListing;
using tolvane_core::market::Add;
using tolvane_core::market::Remove;
using tolvane_core::market::Select;
namespace ui = platform::ui;
namespace log = platform::log;

using Column = Mounted<WatchlistProps, Watchlist>;

// The base row for the tests here: its price shows as 150.123, its edge as +4.2 bps (+0.042 %) and
// its venues as 4/6. The RowStates markup spells these figures out, so a change here breaks it.
AssetSummary asset(std::string symbol) {
  AssetSummary row;
  row.symbol = std::move(symbol);
  row.price_usd = 150.1234;
  row.best_gross_bps = 4.2;
  row.venues_fresh = 4;
  row.venues_listing = 6;
  return row;
}

TEST(Watchlist, AnEmptyListStillHasTheFormAndTheNote) {
  AppContexts app;
  Column column(WatchlistProps{}, app.contexts());
  EXPECT_EQ(column.host.html(),
            "<aside class=\"watchlist\"><h3 class=\"watchlist-head\">Watchlist</h3><ul></ul>"
            "<form class=\"add\"><input type=\"text\" placeholder=\"Add: BTC, ETH, JUP\u2026\">"
            "<button class=\"btn\" type=\"submit\">Add</button></form>"
            "<p class=\"muted small\">Priced against USDT on each exchange. Jupiter joins when the symbol is a "
            "verified Solana token.</p></aside>");
}

// Each case starts from the same SOL row, applies its edit and compares the whole markup, so
// attribute order counts too.
TEST(WatchItem, RowStates) {
  struct Case {
    const char* what;
    void (*edit)(AssetSummary&);
    const char* html;
  };
  // The edge has three looks: above zero it adds the class "pos", zero keeps the plain class but
  // still prints a plus sign, and a missing edge is a muted dash. With no venue listing the symbol
  // the count turns into "none" in the error class, even though venues_fresh is 3.
  const Case cases[] = {
      {"positive edge", [](AssetSummary&) {},
       "<li class=\"item\"><div class=\"item-top\"><strong>SOL</strong><span class=\"num\">150.123</span></div>"
       "<div class=\"item-bottom small\"><span title=\"Best gross edge between two venues\" class=\"edge pos\">"
       "+4.2 bps (+0.042 %)</span><span title=\"Venues quoting now / venues listing it\" class=\"muted\">4/6</span>"
       "<button class=\"remove\" title=\"Stop following SOL\">\u00d7</button></div></li>"},
      {"zero edge, no price", [](AssetSummary& r) { r.best_gross_bps = 0.0; r.price_usd.reset(); },
       "<li class=\"item\"><div class=\"item-top\"><strong>SOL</strong><span class=\"num\">\u2013</span></div>"
       "<div class=\"item-bottom small\"><span title=\"Best gross edge between two venues\" class=\"edge\">"
       "+0.0 bps (+0.000 %)</span><span title=\"Venues quoting now / venues listing it\" class=\"muted\">4/6</span>"
       "<button class=\"remove\" title=\"Stop following SOL\">\u00d7</button></div></li>"},
      {"no edge, listed nowhere", [](AssetSummary& r) { r.best_gross_bps.reset(); r.venues_fresh = 3; r.venues_listing = 0; },
       "<li class=\"item\"><div class=\"item-top\"><strong>SOL</strong><span class=\"num\">150.123</span></div>"
       "<div class=\"item-bottom small\"><span title=\"Best gross edge between two venues\" class=\"edge muted\">"
       "\u2013</span><span title=\"Venues quoting now / venues listing it\" class=\"error\">none</span>"
       "<button class=\"remove\" title=\"Stop following SOL\">\u00d7</button></div></li>"},
  };
  for (const Case& c : cases) {
    AssetSummary row = asset("SOL");
    c.edit(row);
    Mounted<WatchItemProps, WatchItem> item(WatchItemProps{row, false, {}, {}});
    EXPECT_EQ(item.host.html(), c.html) << c.what;
  }

  AssetSummary negative = asset("SOL");
  // -7.25 is an exact tie at one decimal and goes to the even digit, hence -7.2 below and not
  // -7.3. The percentage is the edge divided by 100.
  negative.best_gross_bps = -7.25;
  Mounted<WatchItemProps, WatchItem> item(WatchItemProps{negative, true, {}, {}});
  EXPECT_EQ(item.host.attr(item.host.find("li"), "class"), "item active");
  EXPECT_EQ(item.host.attr(item.host.find(".edge"), "class"), "edge");
  EXPECT_EQ(item.host.text(item.host.find(".edge")), "-7.2 bps (-0.072 %)");
}

// A row without gate data and one whose pair already trades both stay without a note. Not listed
// and delisted give a muted note; an added coin or pair gives one in the "listing" class.
TEST(WatchItem, GateNoteByListingState) {
  using namespace tolvane_core::listings;
  struct Case {
    std::optional<GateListing> gate;
    const char* note_class;  // null: no note
  };
  const Case cases[] = {
      {std::nullopt, nullptr},
      {GateListing{PairTrading{}}, nullptr},
      {GateListing{NotListed{}}, "item-note small muted"},
      {GateListing{Delisted{}}, "item-note small muted"},
      {GateListing{CoinAdded{true}}, "item-note small listing"},
      {GateListing{PairAdded{1767225600}}, "item-note small listing"},
  };
  for (const Case& c : cases) {
    AssetSummary row = asset("JUP");
    row.gate = c.gate;
    Mounted<WatchItemProps, WatchItem> item(WatchItemProps{row, false, {}, {}});
    const ui::NodeId note = item.host.find(".item-note");
    // The cases with a note class all hold a gate value, which the dereferences after this branch
    // depend on. A new case with a class but no gate would break them.
    if (!c.note_class) {
      EXPECT_FALSE(note) << (c.gate ? c.gate->short_text() : "absent");
      continue;
    }
    ASSERT_TRUE(note) << c.gate->short_text();
    EXPECT_EQ(item.host.attr(note, "class"), c.note_class);
    // Text and title are compared with what the gate state itself returns, so rewording a state
    // needs no change here.
    EXPECT_EQ(item.host.text(note), c.gate->short_text());
    EXPECT_EQ(item.host.attr(note, "title"), c.gate->long_text());
  }
}

// Trimming takes off the outer blanks only: "  btc " is sent as "btc", with its lower case kept.
// The field is emptied after a command went out, not after a blank submit.
TEST(Watchlist, TheAddFormTrimsSendsAsTypedAndEmptiesTheField) {
  AppContexts app;
  Column column(WatchlistProps{}, app.contexts());
  const ui::NodeId input = column.host.find("input");

  column.host.input(input, " \u3000 ");  // blanks only, an ideographic space among them
  // The default must be prevented even when nothing is sent, or the browser would carry out its
  // own form submission and leave the page.
  EXPECT_TRUE(column.host.submit("form").default_prevented);
  EXPECT_TRUE(app.sent().empty());
  EXPECT_EQ(column.host.value(input), " \u3000 ") << "the field keeps what was typed";

  column.host.input(input, "  btc ");
  EXPECT_TRUE(column.host.submit("form").default_prevented);
  EXPECT_EQ(app.sent(), (std::vector<MarketCmd>{Add{"btc"}}));
  EXPECT_EQ(column.host.value(input), "");
}

TEST(Watchlist, WhileAnAddRunsTheFormIsDisabled) {
  AppContexts app;
  // The props are, in order, the rows, the selected symbol, the symbol being added and the error
  // text.
  Column column(WatchlistProps{{asset("SOL")}, "SOL", "JUP", std::nullopt}, app.contexts());
  std::vector<std::string> notes;
  for (ui::NodeId p : column.host.find_all("aside p")) notes.push_back(column.host.text(p));
  EXPECT_EQ(notes.front(), "Adding JUP\u2026");
  // A disabled attribute works by being there, whatever its value, so presence is all that is
  // checked.
  EXPECT_TRUE(column.host.attr(column.host.find("input"), "disabled"));
  EXPECT_TRUE(column.host.attr(column.host.find("button.btn"), "disabled"));

  // The add has ended: JUP is now a row, nothing is pending and an error text came with it. Both
  // controls must be usable again in spite of the error.
  column.set(WatchlistProps{{asset("SOL"), asset("JUP")}, "JUP", std::nullopt, "JUP added without Jupiter"});
  EXPECT_FALSE(column.host.attr(column.host.find("input"), "disabled"));
  EXPECT_FALSE(column.host.attr(column.host.find("button.btn"), "disabled"));
  EXPECT_EQ(column.host.text(column.host.find("p.error.small")), "JUP added without Jupiter");
  EXPECT_EQ(column.host.find_all("aside p").size(), 2u) << "the error line and the closing note";
}

TEST(Watchlist, TheAddFieldKeepsItsNodeAndTextWhileTheAddingAndErrorLinesComeAndGo) {
  AppContexts app;
  Column column(WatchlistProps{{asset("SOL")}, "SOL", std::nullopt, std::nullopt}, app.contexts());
  const ui::NodeId input = column.host.find("input");
  column.host.input(input, "et");
  // The steps go from the adding line to the error line, then to both together, then to neither,
  // so the lines near the form appear and vanish in turn. A form rebuilt on the way would get a
  // new input node and lose the half-typed "et".
  const std::vector<WatchlistProps> states = {
      {{asset("SOL")}, "SOL", "JUP", std::nullopt},
      {{asset("SOL")}, "SOL", std::nullopt, "JUP: no such token"},
      {{asset("SOL")}, "SOL", "ADA", "JUP: no such token"},
      {{asset("SOL")}, "SOL", std::nullopt, std::nullopt},
  };
  for (const WatchlistProps& props : states) {
    column.set(props);
    EXPECT_EQ(column.host.find("input"), input) << "the same page node";
    EXPECT_EQ(column.host.value(input), "et");
  }
  EXPECT_TRUE(app.sent().empty());
}

TEST(Watchlist, RowClicksSelectAndSwitchToTheMarketViewTheCrossOnlyRemoves) {
  AppContexts app;
  Column column(WatchlistProps{{asset("SOL"), asset("BTC")}, "SOL", std::nullopt, std::nullopt}, app.contexts());
  EXPECT_EQ(column.host.find_all("li.item.active").size(), 1u);

  // The tab is put back before each click, since a switch to the market view could not be seen if
  // it were already showing.
  app.tab.set(Tab::NewListings);
  column.host.click(column.host.find_all("li")[1] /* BTC */);
  EXPECT_EQ(app.sent(), (std::vector<MarketCmd>{Select{"BTC"}}));
  EXPECT_EQ(app.tab.peek(), Tab::MarketView);

  app.tab.set(Tab::NewListings);
  column.host.click(column.host.find("li.item.active"));  // already selected
  EXPECT_EQ(app.sent(), (std::vector<MarketCmd>{Select{"SOL"}}));
  EXPECT_EQ(app.tab.peek(), Tab::MarketView);

  app.tab.set(Tab::NewListings);
  // The cross sits inside the row, so its click must not reach the row's own handler. If it did, a
  // Select would be sent as well and the tab would change.
  column.host.click(column.host.find_all(".remove")[1] /* BTC */);
  EXPECT_EQ(app.sent(), (std::vector<MarketCmd>{Remove{"BTC"}}));
  EXPECT_EQ(app.tab.peek(), Tab::NewListings);
}

// The selection is matched by exact case: "sol" does not mark the SOL row, and the column still
// renders both rows.
TEST(Watchlist, ASelectionOutsideTheListMarksNoRow) {
  AppContexts app;
  Column column(WatchlistProps{{asset("SOL"), asset("BTC")}, "sol", std::nullopt, std::nullopt}, app.contexts());
  EXPECT_EQ(column.host.find_all("li.item").size(), 2u);
  EXPECT_EQ(column.host.find_all("li.active").size(), 0u);
}

TEST(Watchlist, AFullOrClosedChannelDropsTheCommandWithAWarning) {
  log::Capture capture;
  AppContexts app;
  Column column(WatchlistProps{{asset("SOL")}, "SOL", std::nullopt, std::nullopt}, app.contexts());
  // Nothing reads the channel during the loop, so sixteen clicks fill it exactly and no warning
  // may appear yet. The click on the cross is the seventeenth command and finds no room.
  for (int i = 0; i < 16; ++i) column.host.click("li");
  EXPECT_FALSE(capture.contains(log::Level::Warn, "watchlist command dropped: no available capacity"));
  column.host.click(".remove");
  EXPECT_TRUE(capture.contains(log::Level::Warn, "watchlist command dropped: no available capacity"));
  auto sent = app.sent();
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(sent.back(), MarketCmd{Select{"SOL"}}) << "the seventeenth was the one dropped";

  // The channel was emptied by the read above, so the next failed send can only come from closing
  // it, not from lack of room.
  app.market_cmd_rx.close();
  column.host.input("input", "eth");
  column.host.submit("form");
  EXPECT_TRUE(capture.contains(log::Level::Warn, "watchlist command dropped: channel closed"));
  for (const auto& r : capture.records())
    if (r.level == log::Level::Warn) {
      EXPECT_EQ(r.target, "tolvane::components::watchlist");
    }
}

// Rows are keyed by symbol, so a repeated symbol would give two rows the same key. The first
// record with a symbol wins and later ones are skipped, whichever of them has a price.
TEST(Watchlist, ASymbolHeldTwiceIsListedOnceSoKeysStayUnique) {
  AppContexts app;
  auto sol = asset("SOL");
  auto stale_copy = asset("SOL");  // the actor's second record never gets a quote
  stale_copy.price_usd.reset();
  WatchlistProps props{{sol, asset("BTC"), stale_copy}, "SOL", std::nullopt, std::nullopt};

  EXPECT_EQ(distinct_rows(props.assets).size(), 2u);

  Column column(props, app.contexts());
  auto rows = column.host.find_all("li");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(column.host.text(column.host.find("li strong")), "SOL");
  EXPECT_EQ(column.host.text(column.host.find("li .num")), "150.123") << "the first record is the one shown";
  EXPECT_EQ(column.host.find_all("li.active").size(), 1u);

  // The list reorders with the duplicate moving around: nodes follow their
  // symbols and no row is doubled or lost.
  const ui::NodeId sol_node = rows[0];
  const ui::NodeId btc_node = rows[1];
  // The copy without a price now comes first, so the SOL row loses its price but keeps its node,
  // while ETH gets a new third row.
  column.set(WatchlistProps{{stale_copy, asset("BTC"), sol, asset("ETH")}, "SOL", std::nullopt, std::nullopt});
  rows = column.host.find_all("li");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], sol_node);
  EXPECT_EQ(rows[1], btc_node);
  EXPECT_EQ(column.host.text(column.host.find("li .num")), "\u2013") << "now the first record is the other";

  // BTC and SOL change places and the duplicate moves to the end. The nodes must move with their
  // symbols instead of being refilled where they stand.
  column.set(WatchlistProps{{asset("BTC"), sol, asset("ETH"), sol}, "BTC", std::nullopt, std::nullopt});
  rows = column.host.find_all("li");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], btc_node);
  EXPECT_EQ(rows[1], sol_node);
  std::vector<std::string> symbols;
  for (ui::NodeId s : column.host.find_all("li strong")) symbols.push_back(column.host.text(s));
  EXPECT_EQ(symbols, (std::vector<std::string>{"BTC", "SOL", "ETH"}));
}

}  // namespace
