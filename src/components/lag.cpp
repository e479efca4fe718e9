/*
 * Shows how far each venue's price runs behind or ahead of the others, as a headline, centred bars
 * and a folded table of venue pairs. LagPanel filters the venues to those with a lag, sorts them
 * latest first and derives one scale from them, in that order, since the headline takes the first
 * row and the bars share the scale. The rows are passed between these steps as pointers into the
 * props, and LagRow copies the one it draws.
 */
#include "src/components/lag.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <string>

#include "core/feeds/types.hpp"
#include "platform/text/text.hpp"
#include "src/components/venue_card.hpp"

namespace tolvane::components::lag {

namespace ui = platform::ui;
using platform::text::fixed;
using platform::text::signed_fixed;
using tolvane_core::feeds::display_name;
using ui::el;
using ui::Element;

// The pointers refer to the caller's storage, so `venues` must outlive the result. Each row
// returned has a lag, which headline relies on when it dereferences lag_ms.
std::vector<const VenueRow*> lagging_venues(std::span<const VenueRow> venues) {
  std::vector<const VenueRow*> rows;
  for (const VenueRow& row : venues)
    if (row.lag_ms) rows.push_back(&row);
  return rows;
}

void sort_by_lag(std::vector<const VenueRow*>& rows) {
  std::ranges::stable_sort(rows, [](const VenueRow* a, const VenueRow* b) {
    // strong_order ranks every double, NaN included, whereas a plain > gives no consistent order
    // once a NaN is present, and sorting needs one. Lags of 3, -5 and 12 come out as 12, 3, -5.
    return std::strong_order(a->lag_ms.value_or(0.0), b->lag_ms.value_or(0.0)) > 0;
  });
}

double lag_scale(std::span<const VenueRow* const> rows) {
  // Starting from 1 keeps LagRow from dividing by zero when the lags are all 0, and keeps lags
  // below a millisecond from filling the track. Lags of 12 and -40 give 40.
  double scale = 1.0;
  for (const VenueRow* row : rows) {
    const double v = row->lag_ms.value_or(0.0);
    if (!std::isnan(v)) scale = std::max(scale, std::fabs(v));
  }
  return scale;
}

namespace {

std::string name_of(tolvane_core::feeds::Venue venue) { return std::string(display_name(venue)); }

Element headline(const VenueRow& first) {
  return el("p")
      .cls("lag-headline")
      .add(el("strong").text(name_of(first.venue)))
      .add(ui::text(" trails the others by ~"))
      .add(el("strong").text(fixed(*first.lag_ms, 0) + " ms"))
      .add(ui::text(" on average"));
}

Element legend() {
  // Four cells, the first one empty, line up with the name, track, lag and network cells of a
  // LagRow.
  return el("div")
      .cls("lag-row lag-legend muted small")
      .add(el("span"))
      .add(el("span").text("\u2190 leads \u00b7 follows \u2192"))
      .add(el("span").cls("num").text("lag"))
      .add(el("span").cls("num").title("Median time for a message to reach this machine").text("network"));
}

std::vector<Element> render_lag_rows(std::span<const VenueRow* const> rows, double scale) {
  std::vector<Element> out;
  // Keying by venue lets a row keep its identity when the sort order changes between renders.
  for (const VenueRow* row : rows)
    out.push_back(ui::component(LagRow, LagRowProps{*row, scale}).key(name_of(row->venue)));
  return out;
}

std::vector<Element> render_pair_rows(std::span<const LeadLag> pairs) {
  std::vector<Element> out;
  for (const LeadLag& pair : pairs) {
    // The key names the leader first, so the two directions of the same pair stay distinct.
    // Unreliable pairs are still listed, marked by their class.
    out.push_back(el("tr")
                      .key(name_of(pair.leader) + "-" + name_of(pair.follower))
                      .cls(pair.reliable ? "" : "unreliable")
                      .add(el("td").text(name_of(pair.follower)))
                      .add(el("td").cls("muted").text("follows"))
                      .add(el("td").text(name_of(pair.leader)))
                      .add(el("td").cls("num").text("+" + fixed(pair.median_delay_ms, 0) + " ms"))
                      .add(el("td").cls("num muted").text("n=" + std::to_string(pair.moves_matched))));
  }
  return out;
}

}  // namespace

Element LagPanel(const LagPanelProps& props) {
  std::vector<const VenueRow*> rows = lagging_venues(props.venues);
  sort_by_lag(rows);
  const double scale = lag_scale(rows);
  const auto reliable = std::ranges::count_if(props.pairs, [](const LeadLag& p) { return p.reliable; });

  Element card = el("div").cls("card lag").add(el("h3").text("Who is late"));
  card.add_if(rows.empty(), [] {
    return el("p").cls("muted").text("Collecting price moves\u2026 needs a few moves of 3 bps or more.");
  });
  // This guard is what makes rows.front() valid, as the fragment is built only when there is a
  // row.
  card.add_if(!rows.empty(), [&] {
    return ui::fragment({})
        .add(headline(*rows.front()))
        .add(legend())
        .add(render_lag_rows(rows, scale))
        .add(el("p").cls("muted small").text(
            std::to_string(props.moves_measured) +
            " matched moves \u00b7 network = local receive time \u2212 exchange timestamp, "
            "including clock skew. A lag that mirrors the network gap is distance, not the exchange."));
  });
  // Pairs are tested separately from the rows, so the table can appear while the panel still says
  // it is collecting moves.
  card.add_if(!props.pairs.empty(), [&] {
    return el("details")
        .cls("pairs")
        .add(el("summary").cls("muted small").text("Per pair (" + std::to_string(reliable) + " of " +
                                                   std::to_string(props.pairs.size()) + " with enough moves)"))
        .add(el("table").add(render_pair_rows(props.pairs)));
  });
  return card;
}

Element LagRow(const LagRowProps& props) {
  const VenueRow& row = props.row;
  const double v = row.lag_ms.value_or(0.0);
  const double s = props.scale;
  // The bar grows from the track's centre: right for a follower, left for a leader.
  const bool late = v > 0;
  // + 0.0: a lag of exactly 0 gives a width of 0.0%, not -0.0%.
  const double width = (late ? v / s * 50.0 : v / s * -50.0) + 0.0;
  // Half the track stands for the full scale. With a scale of 40, a lag of 20 gives "left: 50%;
  // width: 25.0%" and a lag of -40 gives "right: 50%; width: 50.0%". LagPanel's scale is at least
  // the largest finite lag in size, so such bars stay within their half.
  const std::string bar_style = std::string(late ? "left" : "right") + ": 50%; width: " + fixed(width, 1) + "%";
  return el("div")
      .cls("lag-row")
      .add(el("span").cls("lag-name").text(name_of(row.venue)))
      .add(el("div").cls("lag-track").add(el("div").cls(late ? "lag-bar late" : "lag-bar early").style(bar_style)))
      .add(el("span").cls("num").text(signed_fixed(v, 0) + " ms"))
      .add(el("span").cls("num muted").text(row.network_ms ? fixed(*row.network_ms, 0) + " ms"
                                                           : std::string(venue_card::MISSING)));
}

}  // namespace tolvane::components::lag
