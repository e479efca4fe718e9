// The plain values through which the market actor talks to everything else:
// the snapshot it publishes every 50 ms, one watchlist row per followed asset
// and the selected asset's detail. Readers only ever see copies; the window
// skips a redraw when a new snapshot equals the last one, so every type here
// compares field by field (a NaN price never equals anything).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.hpp"
#include "core/feeds/types.hpp"
#include "core/listings.hpp"
#include "core/watchlist.hpp"

namespace tolvane_core::model {

// One placeholder row per venue in venue order: no prices, stale, fee 0,
// Connecting.
std::vector<engine::VenueRow> placeholder_venue_rows();

struct AssetSummary {
  std::string symbol{};
  std::optional<double> price_usd{};       // median price in USDT
  std::optional<double> best_gross_bps{};  // gross edge of the best route
  std::size_t venues_fresh = 0;
  std::size_t venues_listing = 0;
  std::optional<market::JupToken> jupiter{};
  std::optional<listings::GateListing> gate{};

  bool operator==(const AssetSummary&) const = default;
};

// A default-constructed detail is the one shown while nothing is selected:
// six placeholder rows and nothing else.
struct AssetDetail {
  std::vector<engine::VenueRow> venues = placeholder_venue_rows();
  std::vector<engine::Route> routes{};      // best gross first
  std::vector<engine::LeadLag> lead_lag{};
  std::vector<engine::LogEvent> events{};   // newest first, at most 200
  std::uint64_t moves_measured = 0;

  bool operator==(const AssetDetail&) const = default;
};

// A default-constructed snapshot is the empty one every snapshot channel
// starts with: no rows, no selection, the placeholder detail.
struct MarketSnapshot {
  std::vector<AssetSummary> assets{};  // followed order
  std::optional<std::string> selected{};
  AssetDetail detail{};
  std::optional<std::string> adding{};  // symbol whose token lookup runs
  std::optional<std::string> error{};   // the add form's error line
  // Failed saves of watchlist.json since the start, and the last one's
  // message: a caller that counted them before its command knows whether
  // the save of that command failed, even when the error line already showed
  // the same text.
  std::uint64_t save_failures = 0;
  std::optional<std::string> save_failure{};

  bool operator==(const MarketSnapshot&) const = default;
};

// One followed asset as the market actor keeps it.
struct AssetEntry {
  engine::AssetEngine engine;
  std::optional<listings::GateListing> gate{};  // absent until the first check answers
  market::Asset asset{};                         // as stored in watchlist.json
  feeds::Symbol symbol{};                        // shared with the feeds' lists
};

// One snapshot of the followed assets at `now`, rows in the given order. Not
// a pure read: each engine's late check runs first, which rolls its quote
// rate and logs venues going late, so the caller runs it once per tick.
MarketSnapshot assemble_snapshot(std::span<AssetEntry> assets, std::optional<std::string_view> selected,
                                 const std::optional<std::string>& adding, const std::optional<std::string>& error,
                                 engine::Instant now);

}  // namespace tolvane_core::model
