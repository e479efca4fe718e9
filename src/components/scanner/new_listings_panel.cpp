/*
 * Renders the new-listings tab from a scan snapshot and keeps two choices of its own, minimum
 * score and order. Each render filters the snapshot's rows into a list of pointers, sorts that
 * list when ordering by edge is chosen, and builds one ListingRow per remaining token. A row's
 * watch click comes back through one shared callback, which offers an Add command to the market
 * channel and then switches the tab. The snapshot itself is not reordered or changed.
 */
#include "src/components/scanner/new_listings_panel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>

#include <fmt/format.h>

#include "core/scanner/task.hpp"
#include "platform/log/log.hpp"
#include "platform/ui/hooks.hpp"
#include "src/components/event_log.hpp"
#include "src/components/mod.hpp"
#include "src/components/scanner/listing_row.hpp"

namespace tolvane::components::scanner {

namespace ui = platform::ui;
using tolvane_core::market::Add;
using tolvane_core::scanner::LISTING_WINDOW_DAYS;
using tolvane_core::scanner::NewListing;
using ui::el;
using ui::Element;

namespace {

// Taken from the default ScannerTiming and cut to whole minutes, so the table and header texts
// follow a change of that default; a 150 s interval would read as 2.
const long SCAN_INTERVAL_MINUTES =
    std::chrono::duration_cast<std::chrono::minutes>(tolvane_core::scanner::ScannerTiming{}.scan_interval).count();

struct SortButton {
  std::string_view label;
  ListingOrder order;
};
constexpr SortButton SORT_BUTTONS[] = {{"By score", ListingOrder::ByScore}, {"By edge", ListingOrder::ByEdge}};

bool has_open_edge(const NewListing& row) { return row.best_edge && row.best_edge->open(); }
double edge_net(const NewListing& row) {
  // Minus infinity puts a token without an edge below one with any finite net edge, however
  // negative.
  return row.best_edge ? row.best_edge->net_bps : -std::numeric_limits<double>::infinity();
}

std::string scan_bar_text(const ScanSnapshot& scan) {
  // A status text wins over the last scan's summary, so the time and token count are hidden while
  // one is set; with neither, the bar says it is starting.
  if (scan.status) return *scan.status;
  if (scan.last_scan) return fmt::format("Last scan {} \u00b7 {} tokens", *scan.last_scan, scan.rows.size());
  return "Starting\u2026";
}

// A null class, an empty title and an empty text are each left off the element; the last column
// uses the empty text.
Element head_cell(const char* text, const char* cls = nullptr, std::string title = {}) {
  Element th = el("th");
  if (cls) th.cls(cls);
  if (!title.empty()) th.title(std::move(title));
  if (*text) th.text(text);
  return th;
}

Element listings_table(std::vector<Element> rows) {
  return el("table")
      .cls("listings")
      .add(el("thead").add(el("tr")
                               .add(head_cell("Token"))
                               .add(head_cell("Listed"))
                               .add(head_cell("Exchanges"))
                               .add(head_cell("24h vol", "num"))
                               .add(head_cell("24h", "num"))
                               .add(head_cell("Mkt cap", "num"))
                               .add(head_cell("Spread", "num", "Bid/ask spread on the most traded exchange"))
                               .add(head_cell("Edge", "num",
                                              fmt::format("Best buy-here, sell-there gap between two exchanges, after "
                                                          "the taker fee on both legs. From the last scan's best bid "
                                                          "and ask, so up to {} min old, with no order book depth. "
                                                          "Exchanges under $10k of 24h volume are left out.",
                                                          SCAN_INTERVAL_MINUTES)))
                               .add(head_cell("Signals", nullptr, "Why it may be serious (green) or not (red)"))
                               .add(head_cell("Score", "num", "Green signals minus red ones"))
                               .add(head_cell(""))))
      .add(el("tbody").add(std::move(rows)));
}

}  // namespace

void sort_by_edge(std::vector<const NewListing*>& rows) {
  // Compares by open first, then by net: open +5, not open +40 and no edge come out in that order.
  // strong_order ranks a NaN as well, where a plain > would not give the consistent ordering a
  // sort requires. Being stable, the sort leaves equal rows as they came.
  std::ranges::stable_sort(rows, [](const NewListing* a, const NewListing* b) {
    const bool open_a = has_open_edge(*a);
    const bool open_b = has_open_edge(*b);
    if (open_a != open_b) return open_a;
    return std::strong_order(edge_net(*a), edge_net(*b)) > 0;
  });
}

Element NewListingsPanel(const NewListingsPanelProps& props) {
  const ScanSnapshot& scan = props.scan;
  auto score_filter = ui::use_signal(std::numeric_limits<std::int32_t>::min());
  auto order = ui::use_signal(ListingOrder::ByScore);
  MarketCmdTx& market_cmd_tx = ui::use_context<MarketCmdTx>();
  const TabCell tab = ui::use_context<TabCell>();
  // One callback for the panel's life, so rows whose token did not change
  // keep equal props and skip their render.
  const WatchHandler& watch_listing = ui::use_once([&] {
    // The callback outlives this render, so it holds its own copies of the sender and the tab cell
    // rather than references; mutable lets try_send work on the captured sender.
    return WatchHandler([tx = market_cmd_tx, tab](std::string symbol) mutable {
      if (auto sent = tx.try_send(Add{std::move(symbol)}); !sent)
        platform::log::warn(LOG_TARGET, "watch dropped: {}", sent.error().message);
      // Runs whether or not the channel took the command; a refused Add is logged and not retried.
      tab.set(Tab::MarketView);
    });
  });

  const std::int32_t min_score = score_filter.get();
  // Pointers into props.scan.rows: good for this render, not for capture in a handler that runs
  // later.
  std::vector<const NewListing*> visible;
  for (const NewListing& row : scan.rows)
    if (row.score >= min_score) visible.push_back(&row);
  // By score means no sort here: the rows keep the order the snapshot has.
  if (order.get() == ListingOrder::ByEdge && visible.size() >= 2) sort_by_edge(visible);

  Element filters = el("div").cls("filters");
  for (const SortButton& b : SORT_BUTTONS)
    filters.add(el("button")
                    .cls(b.order == order.peek() ? "chip-btn active" : "chip-btn")
                    .on_click([order, value = b.order] { order.set(value); })
                    .text(std::string(b.label)));
  filters.add(el("span").cls("filter-gap"));
  for (const ScoreFilter& f : MIN_SCORE_FILTERS)
    filters.add(el("button")
                    .cls(f.min_score == min_score ? "chip-btn active" : "chip-btn")
                    .on_click([score_filter, value = f.min_score] { score_filter.set(value); })
                    .text(std::string(f.label)));

  Element card = el("div").cls("card").add(
      el("div").cls("scan-bar").add(el("span").cls("muted small").text(scan_bar_text(scan))).add(std::move(filters)));
  std::vector<Element> failures;
  for (const std::string& failed : scan.sources_failed)
    failures.push_back(el("p").key(failed).cls("error small").text(failed + " (showing its previous data)"));
  card.add(std::move(failures));
  card.add_if(!visible.empty(), [&] {
    std::vector<Element> rows;
    rows.reserve(visible.size());
    for (const NewListing* row : visible) {
      const bool watching = std::ranges::find(props.followed, row->symbol) != props.followed.end();
      // The key ties a row to its token, not to its place, so a new filter or order does not hand
      // one token's copy result to another.
      rows.push_back(ui::component(ListingRow, ListingRowProps{*row, watch_listing, watching}).key(row->symbol));
    }
    return listings_table(std::move(rows));
  });
  // Before the first finished scan an empty list says nothing about matches, so the message waits
  // for last_scan.
  card.add_if(visible.empty() && scan.last_scan.has_value(),
              [] { return el("p").cls("muted").text("Nothing matches."); });

  return ui::fragment({
      el("header")
          .cls("top")
          .add(el("h1").text("New listings"))
          .add(el("span").cls("muted").text(
              fmt::format("On Gate or MEXC in the last {} days or scheduled, not on Binance spot. Scanned every {} min.",
                          LISTING_WINDOW_DAYS, SCAN_INTERVAL_MINUTES))),
      std::move(card),
      ui::component(event_log::EventLog, event_log::EventLogProps{"Detections", scan.events}),
  });
}

}  // namespace tolvane::components::scanner
