/*
 * Checks one row of the table of new listings: its eleven cells and their classes, the cell for
 * the best edge, and the Watch and Copy buttons. Tests start from the plain token made by
 * `listing`, change the fields they need and read the result by cell position through `cells` or
 * straight from the page. The copy tests pass a short `ListingRowTiming` as a context, so the
 * button's label resets within milliseconds, and they run the host until it does.
 */
#include "src/components/scanner/listing_row.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/scanner/texts.hpp"
#include "platform/log/log.hpp"
#include "tests/src/components/harness.hpp"

namespace {

using namespace tolvane::components::scanner;
using namespace std::chrono_literals;
using tolvane::components::testing::Mounted;
using tolvane_core::scanner::BestEdge;
using tolvane_core::scanner::ExchangeListing;
using tolvane_core::scanner::ListingExchange;
using tolvane_core::scanner::ScoreSignal;
namespace ui = platform::ui;
namespace log = platform::log;

using Row = Mounted<ListingRowProps, ListingRow>;

// Change, spread, market cap and best edge are left unset, so their cells show a dash until a test
// fills them. Of the two exchanges only Gate has a volume and a spread, and of the two signals one
// is good and one bad, so both forms of each chip appear. `listed_at` is the same moment as
// `listed`, in Unix seconds and read as UTC.
NewListing listing() {
  NewListing row;
  row.symbol = "ZEN";
  row.name = "Zenith";
  row.listed = "05 Mar 14:30";
  row.age = "3 h ago";
  row.listed_at = 1772721000;
  row.trades_on = {ExchangeListing{ListingExchange::Gate, 12000.0, 7.5}, ExchangeListing{ListingExchange::Okx, {}, {}}};
  row.volume_usd = 12000.0;
  row.signals = {ScoreSignal{"On 2 exchanges", true}, ScoreSignal{"Thin volume", false}};
  row.score = 1;
  return row;
}

// The text and class of each of the eleven cells.
std::vector<std::string> cells(const ui::HeadlessHost& host) {
  std::vector<std::string> out;
  // A cell without a class gives a string that starts with the bar.
  for (ui::NodeId td : host.find_all("td")) out.push_back(host.attr(td, "class").value_or("") + "|" + host.text(td));
  return out;
}

TEST(ListingRow, TheElevenCellsOfAPlainRow) {
  Row row(ListingRowProps{listing(), {}, false});
  EXPECT_EQ(row.host.attr(row.host.find("tr"), "class"), "row");
  EXPECT_FALSE(row.host.find(".badge"));
  // The positions matter to later tests: 4 is the change, 5 the market cap, 6 the spread, 7 the
  // edge and 9 the score. The spread cell shows a dash although Gate has 7.5 bps, because it reads
  // the token's own spread and not that of an exchange.
  EXPECT_EQ(cells(row.host),
            (std::vector<std::string>{"|ZENZenith", "nowrap|3 h ago", "|GateOKX", "num|$12k", "num muted|\u2013",
                                      "num|\u2013", "num|\u2013", "num muted|\u2013", "|On 2 exchangesThin volume",
                                      "num pos strong|1", "nowrap|CopyWatch"}));
  EXPECT_EQ(row.host.attr(row.host.find("td.nowrap"), "title"), "05 Mar 14:30");
  const auto chips = row.host.find_all("span.chip");  // the exchanges' first, then the signals'
  ASSERT_EQ(chips.size(), 4u);
  EXPECT_EQ(row.host.attr(chips[0], "title"), "$12k 24h \u00b7 spread 7.5 bps (0.075 %)");
  EXPECT_EQ(row.host.attr(chips[1], "title"), "no 24h volume \u00b7 spread \u2013");
  EXPECT_EQ(row.host.attr(chips[2], "class"), "chip good");
  EXPECT_EQ(row.host.attr(chips[3], "class"), "chip bad");
}

TEST(ListingRow, ANewTokenHasTheEarlyClassAndTheBadgeAnEmptyNameAnEmptyLine) {
  NewListing token = listing();
  token.new_since_start = true;
  // The line for the name has to stay in the cell when the name is empty, so the expected HTML
  // ends with an empty element.
  token.name.clear();
  Row row(ListingRowProps{token, {}, false});
  EXPECT_EQ(row.host.attr(row.host.find("tr"), "class"), "row early");
  EXPECT_EQ(row.host.html(row.host.find("td")),
            "<td><strong>ZEN</strong><span class=\"badge new\" title=\"Appeared since the app started\">new</span>"
            "<div class=\"muted small\"></div></td>");
}

TEST(ListingRow, ChangeSpreadScoreAndMarketCapClasses) {
  struct Case {
    std::optional<double> change, spread, market_cap;
    std::int32_t score;
    const char* change_cell;
    const char* cap_cell;
    const char* spread_cell;
    const char* score_cell;
  };
  // The values sit on or near the borders between classes. A spread of 20 bps is still "pos", 50
  // has no colour and 100 is already "down". A change of exactly 0 is muted, and so is a score of
  // 0 or less.
  const Case cases[] = {
      {0.0, 20.0, 2.5e9, 0, "num muted|+0.0 %", "num|$2.5B", "num pos|20 bps0.20 %", "num muted|0"},
      {-12.34, 100.0, {}, -2, "num down|-12.3 %", "num|\u2013", "num down|100 bps1.00 %", "num muted|-2"},
      {150.0, 50.0, {}, 3, "num pos|+150.0 %", "num|\u2013", "num|50 bps0.50 %", "num pos strong|3"},
  };
  for (const Case& c : cases) {
    NewListing token = listing();
    token.change_24h_pct = c.change;
    token.spread_bps = c.spread;
    token.market_cap_usd = c.market_cap;
    token.score = c.score;
    Row row(ListingRowProps{token, {}, false});
    const auto got = cells(row.host);
    EXPECT_EQ(got[4], c.change_cell);
    EXPECT_EQ(got[5], c.cap_cell);
    EXPECT_EQ(got[6], c.spread_cell);
    EXPECT_EQ(got[9], c.score_cell);
  }
}

TEST(ListingRow, TheEdgeCell) {
  struct Case {
    const char* what;
    BestEdge edge;
    const char* cls;
    const char* text;
    const char* mark_title;  // null: none
  };
  // An edge holds where to buy, where to sell, gross, net and the reason it is blocked, if there
  // is one. That reason goes before the doubt about the token: at 2500 gross and blocked, only the
  // reason is shown. The last case has a net of 29.9, which prints as +30 but is muted, so the
  // limit of 30 is applied to the figure before rounding.
  const Case cases[] = {
      {"open", {ListingExchange::Gate, ListingExchange::Mexc, 55.0, 40.0, {}}, "num pos strong", "+40 bpsGate \u2192 MEXC",
       nullptr},
      {"same token?", {ListingExchange::Mexc, ListingExchange::Okx, 2100.0, 2080.0, {}}, "num warn",
       "+2080 bpsMEXC \u2192 OKXsame token?",
       "Gaps over 2000 bps are nearly always two different tokens sharing a ticker"},
      {"blocked", {ListingExchange::Gate, ListingExchange::Bybit, 100.0, 80.0, "Gate withdrawals closed"}, "num warn",
       "+80 bpsGate \u2192 BybitGate withdrawals closed", nullptr},
      {"blocked and wide", {ListingExchange::Gate, ListingExchange::Bybit, 2500.0, 2480.0, "Gate deposits closed"},
       "num warn", "+2480 bpsGate \u2192 BybitGate deposits closed", nullptr},
      {"under 30 net", {ListingExchange::Gate, ListingExchange::Okx, 49.9, 29.9, {}}, "num muted",
       "+30 bpsGate \u2192 OKX", nullptr},
  };
  for (const Case& c : cases) {
    NewListing token = listing();
    token.best_edge = c.edge;
    Row row(ListingRowProps{token, {}, false});
    const ui::NodeId cell = row.host.find_all("td").at(7);
    EXPECT_EQ(row.host.attr(cell, "class"), c.cls) << c.what;
    EXPECT_EQ(row.host.text(cell), c.text) << c.what;
    const ui::NodeId mark = row.host.find("td .small.down");
    // Three outcomes are told apart: a mark with the expected title, a mark without one, which is
    // the blocked case, and no mark at all, where there is no node to read a title from.
    if (c.mark_title) {
      EXPECT_EQ(row.host.attr(mark, "title"), c.mark_title) << c.what;
    } else if (mark) {
      EXPECT_EQ(row.host.attr(mark, "title"), std::nullopt) << c.what;
    }
  }
  NewListing token = listing();
  // The 15 bps between gross and net are the two fees named in the title, 5.0 on MEXC and 10 on
  // Gate.
  token.best_edge = BestEdge{ListingExchange::Mexc, ListingExchange::Gate, 55.0, 40.0, {}};
  Row row(ListingRowProps{token, {}, false});
  EXPECT_EQ(row.host.attr(row.host.find_all("td").at(7), "title"),
            "Buy on MEXC at the ask, sell on Gate at the bid: +55 bps gross, +40 bps net of 5.0 bps + 10 bps fees");
  EXPECT_EQ(row.host.html(row.host.find("td .nowrap")), "<div class=\"muted small nowrap\">MEXC \u2192 Gate</div>");
}

TEST(ListingRow, WatchButtonCallsOnWatchUnlessTheTokenIsFollowed) {
  std::vector<std::string> watched;
  // The handler refers to `watched`, which is declared before the row and so outlives it.
  WatchHandler on_watch = [&watched](std::string symbol) { watched.push_back(std::move(symbol)); };
  Row row(ListingRowProps{listing(), on_watch, false});
  // Copy is the first button of the row and Watch the second.
  const ui::NodeId watch = row.host.find_all("button").at(1);
  EXPECT_EQ(row.host.text(watch), "Watch");
  EXPECT_EQ(row.host.attr(watch, "title"), "Add ZEN to the watchlist to follow its spread");
  EXPECT_FALSE(row.host.attr(watch, "disabled"));
  row.host.click(watch);
  EXPECT_EQ(watched, (std::vector<std::string>{"ZEN"}));

  // The node found earlier is used again on purpose: the update has to change this same button,
  // not replace it.
  row.set(ListingRowProps{listing(), on_watch, true});
  EXPECT_EQ(row.host.text(watch), "Watching");
  EXPECT_EQ(row.host.attr(watch, "title"), "ZEN is already in the watchlist");
  EXPECT_TRUE(row.host.attr(watch, "disabled"));
  row.host.click(watch);
  EXPECT_EQ(watched.size(), 1u) << "a followed token sends nothing";
}

TEST(ListingRow, CopyShowsItsResultThenCopyAgain) {
  log::Capture capture;
  Row row(ListingRowProps{listing(), {}, false},
          ui::Contexts().add(ListingRowTiming{std::chrono::milliseconds(30)}));
  const ui::NodeId copy = row.host.find("button");
  EXPECT_EQ(row.host.attr(copy, "title"), "Copy this line as text");
  row.host.click(copy);
  EXPECT_EQ(row.host.text(copy), "Copied");
  EXPECT_EQ(row.host.clipboard(), (std::vector<std::string>{listing_summary(listing())}));
  ASSERT_TRUE(row.host.run_until([&] { return row.host.text(copy) == "Copy"; }, 2s));

  // A failed write must do three things: show "Failed", log a warning that carries the clipboard's
  // message, and return to "Copy" just as a success does.
  row.host.fail_clipboard("clipboard unavailable");
  row.host.click(copy);
  EXPECT_EQ(row.host.text(copy), "Failed");
  EXPECT_TRUE(capture.contains(log::Level::Warn, "copy failed: clipboard unavailable"));
  ASSERT_TRUE(row.host.run_until([&] { return row.host.text(copy) == "Copy"; }, 2s));
  EXPECT_EQ(row.host.text(row.host.find_all("td").at(0)), "ZENZenith") << "the row is otherwise unchanged";
}

TEST(ListingRow, AnEarlierClicksResetStillEndsItsOwnDisplay) {
  Row row(ListingRowProps{listing(), {}, false},
          ui::Contexts().add(ListingRowTiming{std::chrono::milliseconds(120)}));
  const ui::NodeId copy = row.host.find("button");
  const auto first = std::chrono::steady_clock::now();
  row.host.click(copy);
  // The clicks are 60 ms apart and the delay is 120 ms, so the first reset is due at about 120 ms
  // and the second at about 180 ms.
  row.host.run_for(60ms);
  row.host.fail_clipboard("busy");
  row.host.click(copy);
  EXPECT_EQ(row.host.text(copy), "Failed") << "the second click shows its own result at once";
  ASSERT_TRUE(row.host.run_until([&] { return row.host.text(copy) == "Copy"; }, 2s));
  // The limit lies between the two resets. If the second click cancelled or postponed the first
  // one's reset, "Failed" would stay until about 180 ms and miss it. The clock was read before the
  // first click, so the time taken by both clicks is included.
  EXPECT_LT(std::chrono::steady_clock::now() - first, 175ms) << "reset by the first click's task";
}

}  // namespace
