/*
 * Turns the actor's followed assets into one publishable snapshot, and supplies the placeholder
 * rows that a snapshot shows when no asset is selected. Each engine is brought up to date first
 * and then read for its summary and, if selected, its detail.
 */
#include "core/model.hpp"

namespace tolvane_core::model {

std::vector<engine::VenueRow> placeholder_venue_rows() {
  std::vector<engine::VenueRow> rows;
  rows.reserve(feeds::VENUE_COUNT);
  for (feeds::Venue venue : feeds::ALL_VENUES) rows.push_back(engine::VenueRow{.venue = venue});
  return rows;
}

MarketSnapshot assemble_snapshot(std::span<AssetEntry> assets, std::optional<std::string_view> selected,
                                 const std::optional<std::string>& adding, const std::optional<std::string>& error,
                                 engine::Instant now) {
  MarketSnapshot out;
  out.assets.reserve(assets.size());
  bool detail_taken = false;
  for (auto& entry : assets) {
    // Must run before the two reads below, so that the detail and the summary describe the same
    // state at the same instant.
    entry.engine.check_late(now);
    if (!detail_taken && selected && *selected == entry.asset.symbol) {
      out.detail = entry.engine.detail(now);
      detail_taken = true;
    }
    const auto summary = entry.engine.summary(now);
    out.assets.push_back(AssetSummary{
        .symbol = entry.asset.symbol,
        .price_usd = summary.price_usd,
        .best_gross_bps = summary.best_gross_bps,
        .venues_fresh = summary.venues_fresh,
        .venues_listing = summary.venues_listing,
        .jupiter = entry.asset.jupiter,
        .gate = entry.gate,
    });
  }
  // Copied even if no asset matched; the detail then keeps its placeholder rows.
  if (selected) out.selected = std::string(*selected);
  out.adding = adding;
  out.error = error;
  return out;
}

}  // namespace tolvane_core::model
