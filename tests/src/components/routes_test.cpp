/*
 * Checks the panel of cross-venue routes: how many rows it shows, what it says about the hidden
 * ones, how figures are formatted and coloured, and when it renders again. `ranked` makes routes
 * with known, evenly falling gross edges, so the gross of each hidden route can be worked out from
 * the count and the top value. `shown` reduces a mounted panel to the three facts that the table
 * of cases compares.
 */
#include "src/components/routes.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/components/harness.hpp"

namespace {

using namespace tolvane::components::routes;
using tolvane::components::testing::Mounted;
using tolvane_core::feeds::ALL_VENUES;
using tolvane_core::feeds::Venue;
namespace ui = platform::ui;

using Panel = Mounted<RoutesPanelProps, RoutesPanel>;

// `n` routes between distinct venues, gross falling by 1 bp from `top`.
std::vector<Route> ranked(std::size_t n, double top) {
  // The number of routes made so far is also the step down from `top`: 6 routes from 5 have gross
  // 5, 4, 3, 2, 1, 0. Net is 20 bps under gross and the best seen 1 bp over it. The 30-route cases
  // need at least six venues, which give 6 x 5 ordered pairs.
  std::vector<Route> routes;
  for (Venue buy : ALL_VENUES)
    for (Venue sell : ALL_VENUES)
      if (buy != sell && routes.size() < n) {
        const double gross = top - static_cast<double>(routes.size());
        routes.push_back(Route{buy, sell, gross, gross - 20.0, gross + 1.0});
      }
  return routes;
}

struct Shown {
  bool waiting;
  std::size_t rows;
  std::string more;  // empty: no line
};

Shown shown(Panel& panel) {
  Shown s{false, panel.host.find_all(".route").size(), ""};
  for (ui::NodeId p : panel.host.find_all("p")) {
    const std::string text = panel.host.text(p);
    if (text == "Waiting for fresh quotes from at least two venues\u2026") s.waiting = true;
    if (text.find("more routes") != std::string::npos) s.more = text;
  }
  return s;
}

TEST(RoutesPanel, WaitingLineRowsAndTheCountOfTheOthers) {
  struct Case {
    std::size_t routes;
    double top;  // gross of the best route
    bool waiting;
    std::size_t rows;
    const char* more;
  };
  // At most five rows are shown, and a single route appears together with the waiting line. The
  // words about zero edge are used only if no hidden route has a gross above zero. From 4, twelve
  // routes hide -1 to -7 and get them; from 6, the sixth is at 1 and they are dropped; from 12,
  // thirty routes hide 7 and below, and one positive value is enough to drop them.
  const Case cases[] = {
      {0, 5, true, 0, ""},
      {1, 5, true, 1, ""},
      {2, 5, false, 2, ""},
      {5, 5, false, 5, ""},
      {6, 5, false, 5, "1 more routes below zero edge or smaller"},  // the sixth is at 0
      {12, 4, false, 5, "7 more routes below zero edge or smaller"},
      {30, -1, false, 5, "25 more routes below zero edge or smaller"},
      // Hidden routes that still gain gross: the line says no more than it knows.
      {6, 6, false, 5, "1 more routes"},
      {30, 12, false, 5, "25 more routes"},
  };
  for (const Case& c : cases) {
    Panel panel(RoutesPanelProps{ranked(c.routes, c.top)});
    const Shown s = shown(panel);
    EXPECT_EQ(s.waiting, c.waiting) << c.routes << " routes from " << c.top;
    EXPECT_EQ(s.rows, c.rows) << c.routes << " routes from " << c.top;
    EXPECT_EQ(s.more, c.more) << c.routes << " routes from " << c.top;
    EXPECT_EQ(panel.host.text(panel.host.find("h3")), "Best cross-venue edges");
  }
}

TEST(RoutesPanel, MoreRoutesTextCountsANaNGrossAsUnknown) {
  std::vector<Route> hidden = ranked(3, -1);
  EXPECT_EQ(more_routes_text(hidden), "3 more routes below zero edge or smaller");
  // A NaN compares false with zero either way, so a plain search for a positive gross would miss
  // it. The route is still counted, but the claim about zero edge has to go.
  hidden[2].gross_bps = std::nan("");
  EXPECT_EQ(more_routes_text(hidden), "3 more routes");
}

TEST(RoutesPanel, RowFiguresAndTheirClasses) {
  struct Case {
    double gross, net, best;
    const char* html;
  };
  // A percentage is the bps figure divided by 100, so 3.25 bps is 0.0325 %. Zero is treated
  // differently in the two columns: a gross of 0 has no colour class, while a net of 0 is already
  // "neg", as it earns nothing.
  const Case cases[] = {
      {3.25, -16.75, 8.4,
       "<div class=\"route\"><span class=\"route-name\">Buy OKX \u2192 sell Binance</span>"
       "<span class=\"num pos\">+3.25 bps (+0.0325 %) gross</span>"
       "<span class=\"num neg\">-16.75 bps (-0.1675 %) net</span>"
       "<span class=\"num muted\">best +8.40 bps (+0.0840 %)</span></div>"},
      {42.0, 22.0, 42.0,
       "<div class=\"route\"><span class=\"route-name\">Buy OKX \u2192 sell Binance</span>"
       "<span class=\"num pos\">+42.00 bps (+0.4200 %) gross</span>"
       "<span class=\"num pos strong\">+22.00 bps (+0.2200 %) net</span>"
       "<span class=\"num muted\">best +42.00 bps (+0.4200 %)</span></div>"},
      {0.0, 0.0, 0.0,
       "<div class=\"route\"><span class=\"route-name\">Buy OKX \u2192 sell Binance</span>"
       "<span class=\"num\">+0.00 bps (+0.0000 %) gross</span>"
       "<span class=\"num neg\">+0.00 bps (+0.0000 %) net</span>"
       "<span class=\"num muted\">best +0.00 bps (+0.0000 %)</span></div>"},
  };
  for (const Case& c : cases) {
    Route route{Venue::Okx, Venue::Binance, c.gross, c.net, c.best};
    // The second route lifts the panel out of its waiting state; the check reads the first row
    // only.
    Panel panel(RoutesPanelProps{{route, Route{Venue::Gate, Venue::Mexc, -1, -21, 2}}});
    EXPECT_EQ(panel.host.html(panel.host.find(".route")), c.html) << c.gross;
  }
}

TEST(RoutesPanel, EqualRoutesSkipTheRenderANaNNeverDoes) {
  auto routes = ranked(8, 3);
  Panel panel(RoutesPanelProps{routes});
  panel.set(RoutesPanelProps{routes});
  EXPECT_EQ(panel.renders(), 1u);
  routes[7].sell_on = Venue::Jupiter;  // a hidden route still counts
  panel.set(RoutesPanelProps{routes});
  EXPECT_EQ(panel.renders(), 2u);
  // NaN is not equal to itself, so props that hold one differ even from their own copy. Both of
  // the following `set` calls render, 2 to 4, although the second passes the same routes.
  routes[0].best_gross_bps_seen = std::nan("");
  panel.set(RoutesPanelProps{routes});
  panel.set(RoutesPanelProps{routes});
  EXPECT_EQ(panel.renders(), 4u);
}

}  // namespace
