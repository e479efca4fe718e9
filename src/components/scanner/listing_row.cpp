/*
 * Turns one scanned token into a table row, with helpers for the cells that show a dash where the
 * change, spread or edge is absent. ListingRow holds one piece of state, the result of the last
 * copy, which the button label reads and a delayed task clears. Both click handlers capture copies
 * taken during the render, so they do not depend on the props later. Watching goes out through
 * props.on_watch; the row itself sends no command.
 */
#include "src/components/scanner/listing_row.hpp"

#include <optional>
#include <utility>

#include "core/scanner/texts.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/ui/task.hpp"

namespace tolvane::components::scanner {

namespace ui = platform::ui;
using tolvane_core::scanner::BestEdge;
using tolvane_core::scanner::EDGE_MIN_NET_BPS;
using tolvane_core::scanner::EDGE_SUSPECT_GROSS_BPS;
using tolvane_core::scanner::ExchangeListing;
using tolvane_core::scanner::format_bps;
using tolvane_core::scanner::format_bps_as_pct;
using tolvane_core::scanner::format_signed_bps;
using tolvane_core::scanner::format_spread;
using tolvane_core::scanner::format_usd;
using tolvane_core::scanner::taker_fee_bps;
using ui::el;
using ui::Element;

namespace {

constexpr const char* MISSING = "\u2013";

std::string name_of(tolvane_core::scanner::ListingExchange exchange) {
  return std::string(tolvane_core::scanner::display_name(exchange));
}

Element token_cell(const NewListing& row) {
  Element cell = el("td").add(el("strong").text(row.symbol));
  cell.add_if(row.new_since_start,
              [] { return el("span").cls("badge new").title("Appeared since the app started").text("new"); });
  // The second line is added even for a token without a name, as an empty div.
  Element name = el("div").cls("muted small");
  name.add_if(!row.name.empty(), [&] { return ui::text(row.name); });
  return std::move(cell).add(std::move(name));
}

Element exchange_chip(const ExchangeListing& entry) {
  // A volume of zero is still a value and is formatted; the "no 24h volume" wording appears when
  // the optional is empty.
  const std::string volume = entry.volume_usd ? format_usd(*entry.volume_usd) + " 24h" : "no 24h volume";
  const std::string spread = entry.spread_bps ? format_spread(*entry.spread_bps) : MISSING;
  return el("span").cls("chip").title(volume + " \u00b7 spread " + spread).text(name_of(entry.exchange));
}

Element change_cell(std::optional<double> pct) {
  if (!pct) return el("td").cls("num muted").text(MISSING);
  // Zero is neither gain nor loss and stays muted, as does a NaN, which fails both comparisons.
  const char* cls = *pct > 0 ? "num pos" : *pct < 0 ? "num down" : "num muted";
  return el("td").cls(cls).text(platform::text::signed_fixed(*pct, 1) + " %");
}

Element spread_cell(std::optional<double> bps) {
  if (!bps) return el("td").cls("num").text(MISSING);
  // Narrow is good: 20 bps and below gets the positive style, 100 and above the negative one, and
  // a spread between them, such as 50, stays plain.
  const char* cls = *bps <= 20 ? "num pos" : *bps >= 100 ? "num down" : "num";
  return el("td").cls(cls).text(format_bps(*bps)).add(el("div").cls("muted small").text(format_bps_as_pct(*bps)));
}

Element edge_cell(const std::optional<BestEdge>& best) {
  if (!best) return el("td").cls("num muted").text(MISSING);
  const BestEdge& edge = *best;
  // Three grades: an open edge stands out, one that is not open but whose net still reaches
  // EDGE_MIN_NET_BPS is a warning, and the rest are muted. The test for open comes first, so an
  // open edge is not graded by its net at all.
  const char* cls = edge.open() ? "num pos strong" : edge.net_bps >= EDGE_MIN_NET_BPS ? "num warn" : "num muted";
  Element cell = el("td")
                     .cls(cls)
                     .title("Buy on " + name_of(edge.buy) + " at the ask, sell on " + name_of(edge.sell) +
                            " at the bid: " + format_signed_bps(edge.gross_bps) + " gross, " +
                            format_signed_bps(edge.net_bps) + " net of " + format_bps(taker_fee_bps(edge.buy)) + " + " +
                            format_bps(taker_fee_bps(edge.sell)) + " fees")
                     .text(format_signed_bps(edge.net_bps))
                     .add(el("div").cls("muted small nowrap").text(edge_route_label(edge)));
  cell.add_if(edge.blocked.has_value(), [&] { return el("div").cls("small down").text(*edge.blocked); });
  // A blocked edge already shows its reason, so the ticker doubt is added only when there is none;
  // a cell carries at most one of the two notes.
  cell.add_if(!edge.blocked && edge.suspect(), [] {
    return el("div")
        .cls("small down")
        .title("Gaps over " + format_bps(EDGE_SUSPECT_GROSS_BPS) +
               " are nearly always two different tokens sharing a ticker")
        .text("same token?");
  });
  return cell;
}

Element signals_cell(const NewListing& row) {
  Element cell = el("td");
  for (const auto& signal : row.signals) cell.add(el("span").cls(signal.positive ? "chip good" : "chip bad").text(signal.text));
  return cell;
}

}  // namespace

Element ListingRow(const ListingRowProps& props) {
  const NewListing& row = props.row;
  // Three states: empty before a click and after the reset, true after a successful clipboard
  // write, false after a failed one.
  auto copied = ui::use_signal(std::optional<bool>());
  auto spawn = ui::use_spawner();
  const ListingRowTiming* timing_context = ui::try_use_context<ListingRowTiming>();
  const ListingRowTiming timing = timing_context ? *timing_context : ListingRowTiming{};

  // The summary is built during the render and stored in the handler, so a click copies the text
  // of the row as last rendered.
  auto on_copy_click = [copied, spawn, timing, summary = listing_summary(row)] {
    if (auto written = ui::write_clipboard(summary); written) {
      copied.set(true);
    } else {
      platform::log::warn(LOG_TARGET, "copy failed: {}", written.error());
      copied.set(false);
    }
    // Every click starts its own reset; an earlier click's reset still ends
    // its own display on time.
    spawn([copied, delay = timing.copy_reset]() -> ui::Task {
      co_await ui::sleep_for(delay);
      copied.set(std::nullopt);
    });
  };
  auto on_watch_click = [on_watch = props.on_watch, watching = props.watching, symbol = row.symbol] {
    // Repeats the button's disabled condition and also allows for props without a handler, since
    // on_watch is default-constructed unless the caller sets it.
    if (!watching && on_watch) on_watch(symbol);
  };
  const std::optional<bool>& state = copied.get();
  const char* copy_label = !state ? "Copy" : *state ? "Copied" : "Failed";

  std::vector<Element> chips;
  for (const ExchangeListing& entry : row.trades_on) chips.push_back(exchange_chip(entry));

  // The eleven cells follow the header order of listings_table; a column added, removed or moved
  // here needs the same change there.
  return el("tr")
      .cls(row.new_since_start ? "row early" : "row")
      .add(token_cell(row))
      .add(el("td").cls("nowrap").title(row.listed).text(row.age))
      .add(el("td").add(std::move(chips)))
      .add(el("td").cls("num").text(format_usd(row.volume_usd)))
      .add(change_cell(row.change_24h_pct))
      .add(el("td").cls("num").text(row.market_cap_usd ? format_usd(*row.market_cap_usd) : MISSING))
      .add(spread_cell(row.spread_bps))
      .add(edge_cell(row.best_edge))
      .add(signals_cell(row))
      .add(el("td").cls(row.score > 0 ? "num pos strong" : "num muted").text(std::to_string(row.score)))
      .add(el("td")
               .cls("nowrap")
               .add(el("button").cls("btn small-btn").title("Copy this line as text").on_click(on_copy_click).text(copy_label))
               .add(el("button")
                        .cls("btn small-btn")
                        .flag("disabled", props.watching)
                        .title(props.watching ? row.symbol + " is already in the watchlist"
                                              : "Add " + row.symbol + " to the watchlist to follow its spread")
                        .on_click(on_watch_click)
                        .text(props.watching ? "Watching" : "Watch")));
}

}  // namespace tolvane::components::scanner
