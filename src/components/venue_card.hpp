// One card per price source for the selected asset, and the two number forms
// the whole market view shares (prices and signed basis points).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.hpp"
#include "platform/ui/element.hpp"

namespace tolvane::components::venue_card {

using tolvane_core::engine::VenueRow;

// The market view's mark for a missing value: one U+2013 EN DASH.
inline constexpr std::string_view MISSING = "\u2013";

// "–" when absent; otherwise fixed-point with 5 − ⌊log10 v⌋ decimals, kept
// within 2..10 (2 for values not above zero): 150.123, 98765.43, 0.0000120000.
std::string price_text(std::optional<double> value);

// "–" when absent; otherwise "+3.25 bps (+0.0325 %)".
std::string signed_bps_text(std::optional<double> bps);

struct VenueCardProps {
  VenueRow row{};

  // Field by field; a NaN field never compares equal, so the card renders.
  bool operator==(const VenueCardProps&) const = default;
};

platform::ui::Element VenueCard(const VenueCardProps& props);

// One card per row, in the rows' order, each keyed by its venue's name.
std::vector<platform::ui::Element> render_venue_cards(std::span<const VenueRow> venues);

}  // namespace tolvane::components::venue_card
