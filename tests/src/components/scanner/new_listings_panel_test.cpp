#include "src/components/scanner/new_listings_panel.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "src/components/scanner/listing_row.hpp"
#include "tests/src/components/harness.hpp"

namespace {

using namespace tolvane::components::scanner;
using namespace std::chrono_literals;
using tolvane::components::Tab;
using tolvane::components::testing::AppContexts;
using tolvane::components::testing::Mounted;
using tolvane_core::market::Add;
using tolvane_core::market::MarketCmd;
using tolvane_core::scanner::BestEdge;
using tolvane_core::scanner::EventKind;
using tolvane_core::scanner::ExchangeListing;
using tolvane_core::scanner::ListingExchange;
using tolvane_core::scanner::LogEvent;
using tolvane_core::scanner::NewListing;
namespace ui = platform::ui;
namespace log = platform::log;

using Panel = Mounted<NewListingsPanelProps, NewListingsPanel>;

NewListing token(std::string symbol, std::int32_t score, std::optional<BestEdge> edge = {}) {
  NewListing row;
  row.symbol = std::move(symbol);
  row.age = "2 d ago";
  row.trades_on = {ExchangeListing{ListingExchange::Gate, 50000.0, 12.0}};
  row.volume_usd = 50000.0;
  row.score = score;
  row.best_edge = std::move(edge);
  return row;
}

BestEdge edge(double gross, double net) { return BestEdge{ListingExchange::Gate, ListingExchange::Mexc, gross, net, {}}; }

ScanSnapshot scanned(std::vector<NewListing> rows) {
  ScanSnapshot scan;
  scan.rows = std::move(rows);
  scan.last_scan = "14:05:00";
  return scan;
}

struct Page {
  std::string bar;
  std::vector<std::string> symbols;  // the table's rows, top to bottom
  bool nothing_matches;
  bool table;
};

Page page(Panel& panel) {
  Page p{panel.host.text(panel.host.find(".scan-bar span.muted")), {}, false, bool(panel.host.find("table.listings"))};
  for (ui::NodeId s : panel.host.find_all("tbody tr strong")) p.symbols.push_back(panel.host.text(s));
  for (ui::NodeId m : panel.host.find_all(".card p.muted"))
    if (panel.host.text(m) == "Nothing matches.") p.nothing_matches = true;
  return p;
}

// The buttons' labels with "*" on the active ones.
std::vector<std::string> buttons(Panel& panel) {
  std::vector<std::string> out;
  for (ui::NodeId b : panel.host.find_all(".filters button"))
    out.push_back(panel.host.text(b) + (panel.host.attr(b, "class") == "chip-btn active" ? "*" : ""));
  return out;
}

ui::NodeId button(Panel& panel, std::string_view label) {
  for (ui::NodeId b : panel.host.find_all(".filters button"))
    if (panel.host.text(b) == label) return b;
  return 0;
}

TEST(NewListingsPanel, BeforeTheFirstScan) {
  AppContexts app;
  Panel panel(NewListingsPanelProps{}, app.contexts());
  const Page p = page(panel);
  EXPECT_EQ(p.bar, "Starting\u2026");
  EXPECT_FALSE(p.table);
  EXPECT_FALSE(p.nothing_matches);
  EXPECT_EQ(panel.host.text(panel.host.find("header.top")),
            "New listingsOn Gate or MEXC in the last 30 days or scheduled, not on Binance spot. Scanned every 5 min.");
  EXPECT_EQ(panel.host.text(panel.host.find(".card.events")), "DetectionsNothing yet.");
  EXPECT_EQ(buttons(panel), (std::vector<std::string>{"By score*", "By edge", "All*", "Score 2+", "Score 4+"}));
  EXPECT_TRUE(panel.host.find(".filters span.filter-gap"));
}

TEST(NewListingsPanel, ScanBarTableAndNothingMatches) {
  struct Case {
    const char* what;
    ScanSnapshot scan;
    const char* filter;
    Page expected;
  };
  ScanSnapshot running = scanned({token("AAA", 3), token("BBB", 1)});
  running.status = "Scanning Gate, MEXC, Binance, Bybit and OKX\u2026";
  ScanSnapshot first_running;
  first_running.status = "Scanning Gate, MEXC, Binance, Bybit and OKX\u2026";
  const Case cases[] = {
      {"a scan runs after an earlier one", running, "All",
       {"Scanning Gate, MEXC, Binance, Bybit and OKX\u2026", {"AAA", "BBB"}, false, true}},
      {"the first scan runs", first_running, "All", {"Scanning Gate, MEXC, Binance, Bybit and OKX\u2026", {}, false, false}},
      {"a finished scan with no rows", scanned({}), "All", {"Last scan 14:05:00 \u00b7 0 tokens", {}, true, false}},
      {"no row scores 4", scanned({token("AAA", 3), token("BBB", -1)}), "Score 4+",
       {"Last scan 14:05:00 \u00b7 2 tokens", {}, true, false}},
      {"score 2+", scanned({token("AAA", 3), token("BBB", 2), token("CCC", 1)}), "Score 2+",
       {"Last scan 14:05:00 \u00b7 3 tokens", {"AAA", "BBB"}, false, true}},
      {"all lets negative scores through", scanned({token("AAA", 0), token("BBB", -7)}), "All",
       {"Last scan 14:05:00 \u00b7 2 tokens", {"AAA", "BBB"}, false, true}},
  };
  for (const Case& c : cases) {
    AppContexts app;
    Panel panel(NewListingsPanelProps{c.scan, {}}, app.contexts());
    panel.host.click(button(panel, c.filter));
    const Page p = page(panel);
    EXPECT_EQ(p.bar, c.expected.bar) << c.what;
    EXPECT_EQ(p.symbols, c.expected.symbols) << c.what;
    EXPECT_EQ(p.nothing_matches, c.expected.nothing_matches) << c.what;
    EXPECT_EQ(p.table, c.expected.table) << c.what;
  }
}

TEST(NewListingsPanel, SortByEdge) {
  struct Case {
    const char* what;
    std::vector<NewListing> rows;
    std::vector<std::string> by_edge;
  };
  const Case cases[] = {
      {"open first, then a wide gap, then no edge",
       {token("NOEDGE", 5), token("WIDE", 4, edge(2500, 900)), token("OPEN", 3, edge(60, 40))},
       {"OPEN", "WIDE", "NOEDGE"}},
      {"no row has an edge: snapshot order", {token("C", 5), token("A", 4), token("B", 3)}, {"C", "A", "B"}},
      {"open rows by net, the closed ones after by net, ties in snapshot order",
       {token("N1", 9), token("LOW", 8, edge(20, 5)), token("O30", 7, edge(45, 30)), token("N2", 6),
        token("O90", 5, edge(110, 90)), token("NEG", 4, edge(-10, -30))},
       {"O90", "O30", "LOW", "NEG", "N1", "N2"}},
  };
  for (const Case& c : cases) {
    AppContexts app;
    Panel panel(NewListingsPanelProps{scanned(c.rows), {}}, app.contexts());
    panel.host.click(button(panel, "By edge"));
    EXPECT_EQ(page(panel).symbols, c.by_edge) << c.what;
    EXPECT_EQ(buttons(panel)[1], "By edge*");
    panel.host.click(button(panel, "By edge"));  // the active button sets the same order again
    EXPECT_EQ(page(panel).symbols, c.by_edge) << c.what;
    panel.host.click(button(panel, "By score"));
    std::vector<std::string> snapshot_order;
    for (const auto& r : c.rows) snapshot_order.push_back(r.symbol);
    EXPECT_EQ(page(panel).symbols, snapshot_order) << c.what;
  }
}

TEST(NewListingsPanel, FollowedTokensAreMatchedByExactSymbol) {
  AppContexts app;
  Panel panel(NewListingsPanelProps::from_scan(scanned({token("ZEN", 2), token("Zen", 1)}), {"ZEN", "SOL"}),
              app.contexts());
  const auto watch_buttons = panel.host.find_all("tbody tr td.nowrap button.btn");
  ASSERT_EQ(watch_buttons.size(), 4u);  // copy and watch per row
  EXPECT_EQ(panel.host.text(watch_buttons[1]), "Watching");
  EXPECT_EQ(panel.host.text(watch_buttons[3]), "Watch") << "a symbol differing in case is not followed";
}

TEST(NewListingsPanel, WatchSendsAddAndSwitchesToTheMarketViewEvenWhenTheChannelIsFull) {
  log::Capture capture;
  AppContexts app(1);
  app.tab.set(Tab::NewListings);
  Panel panel(NewListingsPanelProps{scanned({token("ZEN", 2), token("ABC", 1)}), {}}, app.contexts());
  auto watch = [&](std::size_t row) { panel.host.click(panel.host.find_all("tbody tr td.nowrap button.btn")[2 * row + 1]); };

  watch(0);
  EXPECT_EQ(app.tab.peek(), Tab::MarketView);
  app.tab.set(Tab::NewListings);
  watch(1);  // the one place is taken
  EXPECT_EQ(app.tab.peek(), Tab::MarketView);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "watch dropped: no available capacity"));
  EXPECT_EQ(app.sent(), (std::vector<MarketCmd>{Add{"ZEN"}}));

  app.market_cmd_rx.close();
  watch(1);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "watch dropped: channel closed"));
  for (const auto& r : capture.records())
    if (r.level == log::Level::Warn) {
      EXPECT_EQ(r.target, "tolvane::components::scanner");
    }
}

TEST(NewListingsPanel, FailedSourcesAndTheHeadOfTheTable) {
  AppContexts app;
  ScanSnapshot scan = scanned({token("ZEN", 2)});
  scan.sources_failed = {"gate_pairs: HTTP 502", "mexc_tickers: timed out"};
  scan.events = {LogEvent{"14:05:00.100", EventKind::Listing, "ZEN listed on Gate"}};
  Panel panel(NewListingsPanelProps{scan, {}}, app.contexts());
  std::vector<std::string> errors;
  for (ui::NodeId p : panel.host.find_all("p.error.small")) errors.push_back(panel.host.text(p));
  EXPECT_EQ(errors, (std::vector<std::string>{"gate_pairs: HTTP 502 (showing its previous data)",
                                              "mexc_tickers: timed out (showing its previous data)"}));
  std::vector<std::string> head;
  for (ui::NodeId th : panel.host.find_all("thead th"))
    head.push_back(panel.host.text(th) + "|" + panel.host.attr(th, "class").value_or("") + "|" +
                   panel.host.attr(th, "title").value_or(""));
  EXPECT_EQ(head, (std::vector<std::string>{
                      "Token||", "Listed||", "Exchanges||", "24h vol|num|", "24h|num|", "Mkt cap|num|",
                      "Spread|num|Bid/ask spread on the most traded exchange",
                      "Edge|num|Best buy-here, sell-there gap between two exchanges, after the taker fee on both legs. "
                      "From the last scan's best bid and ask, so up to 5 min old, with no order book depth. Exchanges "
                      "under $10k of 24h volume are left out.",
                      "Signals||Why it may be serious (green) or not (red)", "Score|num|Green signals minus red ones",
                      "||"}));
  EXPECT_EQ(panel.host.text(panel.host.find(".card.events li")), "14:05:00.100ZEN listed on Gate");
  EXPECT_EQ(panel.host.text(panel.host.find(".card.events h3")), "Detections");
}

TEST(NewListingsPanel, TheTableKeepsItsNodeWhileFailedSourcesComeAndGo) {
  AppContexts app;
  ScanSnapshot scan = scanned({token("ZEN", 2), token("ABC", 1)});
  Panel panel(NewListingsPanelProps{scan, {}}, app.contexts());
  const ui::NodeId table = panel.host.find("table.listings");
  ASSERT_TRUE(table);
  for (const auto& failed : std::vector<std::vector<std::string>>{
           {"gate_pairs: HTTP 502"}, {"gate_pairs: HTTP 502", "mexc_tickers: timed out"}, {}, {"mexc_tickers: timed out"}}) {
    scan.sources_failed = failed;
    panel.set(NewListingsPanelProps{scan, {}});
    EXPECT_EQ(panel.host.find_all("p.error.small").size(), failed.size());
    EXPECT_EQ(panel.host.find("table.listings"), table) << "the table (and its scroll position) stays";
  }
}

TEST(NewListingsPanel, RowsFollowTheirTokensAndUnchangedRowsSkipTheirRender) {
  AppContexts app;
  ui::Contexts contexts = app.contexts();
  contexts.add(ListingRowTiming{std::chrono::milliseconds(60'000)});
  ScanSnapshot scan = scanned({token("AAA", 5), token("BBB", 4, edge(80, 50))});
  Panel panel(NewListingsPanelProps{scan, {}}, std::move(contexts));
  const auto rows = panel.host.find_all("tbody tr");
  panel.host.click(panel.host.find_all("tbody tr td.nowrap button.btn")[0]);  // copy AAA
  const auto renders = panel.renders();

  scan.last_scan = "14:10:00";  // a new scan, the same rows
  panel.set(NewListingsPanelProps{scan, {}});
  EXPECT_EQ(panel.renders(), renders + 1) << "only the panel renders; the rows' props are equal";

  panel.host.click(button(panel, "By edge"));
  const auto moved = panel.host.find_all("tbody tr");
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0], rows[1]);
  EXPECT_EQ(moved[1], rows[0]);
  EXPECT_EQ(panel.host.text(panel.host.find_all("tbody tr td.nowrap button.btn")[2]), "Copied")
      << "the copy state moved with AAA";
}

}  // namespace
