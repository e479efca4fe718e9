// The new-listings tab: what the scanner found, sortable by score or edge and
// filterable by score, with one row per token, an error line per failed
// source and the scanner's event log. Its watch action follows a token and
// brings the market view to the front.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scanner/types.hpp"
#include "platform/ui/element.hpp"

namespace tolvane::components::scanner {

using tolvane_core::scanner::ScanSnapshot;

enum class ListingOrder : std::uint8_t { ByScore = 0, ByEdge = 1 };

struct ScoreFilter {
  std::string_view label;
  std::int32_t min_score;
};

// The score filters in display order; "All" lets every score through.
inline constexpr ScoreFilter MIN_SCORE_FILTERS[] = {
    {"All", std::numeric_limits<std::int32_t>::min()}, {"Score 2+", 2}, {"Score 4+", 4}};

struct NewListingsPanelProps {
  ScanSnapshot scan{};
  std::vector<std::string> followed{};  // the watchlist's symbols in order

  // The whole snapshot as it is, with the symbols the watchlist follows.
  static NewListingsPanelProps from_scan(const ScanSnapshot& scan, std::vector<std::string> followed) {
    return NewListingsPanelProps{scan, std::move(followed)};
  }

  bool operator==(const NewListingsPanelProps&) const = default;
};

// Open edges first, then the rest; each group by net edge, highest first
// (IEEE total order; no edge counts as −∞); ties keep their order.
void sort_by_edge(std::vector<const tolvane_core::scanner::NewListing*>& rows);

platform::ui::Element NewListingsPanel(const NewListingsPanelProps& props);

}  // namespace tolvane::components::scanner
