// "Who is late": which venue trails the others when the price moves and by
// how many milliseconds, one bar per venue with a lag, and a table of every
// venue pair's median delay.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/engine.hpp"
#include "platform/ui/element.hpp"

namespace tolvane::components::lag {

using tolvane_core::engine::LeadLag;
using tolvane_core::engine::VenueRow;

struct LagPanelProps {
  std::vector<VenueRow> venues{};  // six rows in venue order
  std::vector<LeadLag> pairs{};    // largest median delay first
  std::uint64_t moves_measured = 0;

  bool operator==(const LagPanelProps&) const = default;
};

struct LagRowProps {
  VenueRow row{};
  double scale = 1.0;  // the largest absolute lag, at least 1 ms

  bool operator==(const LagRowProps&) const = default;
};

// The rows that have a lag, in list order.
std::vector<const VenueRow*> lagging_venues(std::span<const VenueRow> venues);
// Largest lag first under the IEEE total order; equal lags keep their order.
void sort_by_lag(std::vector<const VenueRow*>& rows);
// The bar scale: the largest absolute lag, but at least 1.0; NaN skipped.
double lag_scale(std::span<const VenueRow* const> rows);

platform::ui::Element LagPanel(const LagPanelProps& props);
platform::ui::Element LagRow(const LagRowProps& props);

}  // namespace tolvane::components::lag
