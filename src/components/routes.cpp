/*
 * Renders the route ranking it is given as a card: a unit hint, a waiting note while there are
 * fewer than two routes, up to SHOWN_ROUTES rows and one line that sums up the rest. RoutesPanel
 * does no sorting; the rows and the summary split the same span at SHOWN_ROUTES, so a route is
 * either shown or counted, and the order of props.routes decides which.
 */
#include "src/components/routes.hpp"

#include <algorithm>

#include "core/feeds/types.hpp"
#include "src/components/venue_card.hpp"

namespace tolvane::components::routes {

using platform::ui::el;
using platform::ui::Element;
using tolvane_core::feeds::display_name;
using venue_card::signed_bps_text;

std::string more_routes_text(std::span<const Route> hidden) {
  std::string text = std::to_string(hidden.size()) + " more routes";
  // A NaN gross is not "zero or smaller" either.
  if (std::ranges::all_of(hidden, [](const Route& r) { return r.gross_bps <= 0; })) text += " below zero edge or smaller";
  return text;
}

namespace {

Element route_row(const Route& route) {
  return el("div")
      .cls("route")
      .add(el("span").cls("route-name").text("Buy " + std::string(display_name(route.buy_on)) + " \u2192 sell " +
                                             std::string(display_name(route.sell_on))))
      .add(el("span").cls(route.gross_bps > 0 ? "num pos" : "num").text(signed_bps_text(route.gross_bps) + " gross"))
      .add(el("span").cls(route.net_bps > 0 ? "num pos strong" : "num neg").text(signed_bps_text(route.net_bps) + " net"))
      .add(el("span").cls("num muted").text("best " + signed_bps_text(route.best_gross_bps_seen)));
}

// Unkeyed: a row is a position in the ranking, not a route.
std::vector<Element> render_route_rows(std::span<const Route> routes) {
  std::vector<Element> rows;
  // span::first must not be asked for more than the span holds, hence the min: 3 routes give 3
  // rows, 12 give 5.
  for (const Route& route : routes.first(std::min(routes.size(), SHOWN_ROUTES))) rows.push_back(route_row(route));
  return rows;
}

}  // namespace

Element RoutesPanel(const RoutesPanelProps& props) {
  const std::span<const Route> routes = props.routes;
  Element panel = el("div")
                      .cls("card routes")
                      .add(el("h3").text("Best cross-venue edges"))
                      .add(el("p").cls("muted small").text(
                          "In bps of the mid price: 1 bp = 0.01 %, about $0.012 per SOL at $120."));
  panel.add_if(routes.size() < 2,
               [] { return el("p").cls("muted").text("Waiting for fresh quotes from at least two venues\u2026"); });
  panel.add(render_route_rows(routes));
  // With 12 routes the subspan starts at index 5 and the text counts 7; with exactly 5 there is no
  // line, so the panel does not print "0 more routes".
  panel.add_if(routes.size() > SHOWN_ROUTES, [&] {
    return el("p").cls("muted small").text(more_routes_text(routes.subspan(SHOWN_ROUTES)));
  });
  return panel;
}

}  // namespace tolvane::components::routes
