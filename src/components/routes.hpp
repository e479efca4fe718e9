// The best buy-here, sell-there routes of the selected asset: gross edge, edge
// net of both taker fees and the best gross the route has reached.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/engine.hpp"
#include "platform/ui/element.hpp"

namespace tolvane::components::routes {

using tolvane_core::engine::Route;

// Rows shown; the rest are counted.
inline constexpr std::size_t SHOWN_ROUTES = 5;

struct RoutesPanelProps {
  std::vector<Route> routes{};  // best gross first

  // Route by route: venues and the three figures (a NaN never equals).
  bool operator==(const RoutesPanelProps&) const = default;
};

// The line under the rows for the routes not shown: "7 more routes below zero
// edge or smaller" when none of them has a positive gross edge (the usual
// case: the list is sorted best gross first), else "7 more routes".
std::string more_routes_text(std::span<const Route> hidden);

platform::ui::Element RoutesPanel(const RoutesPanelProps& props);

}  // namespace tolvane::components::routes
