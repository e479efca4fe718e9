// How the market snapshot's records become the JSON rows of the market
// tools: which keys, from which field, with which rounding. A value that is
// absent, NaN or infinite is null, which the line protocol leaves out of the
// text the assistant reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model.hpp"

namespace tolvane::mcp {

using Json = nlohmann::json;

// Routes listed by `asset` (best gross first) and events (newest first).
inline constexpr std::size_t ROUTES_SHOWN = 10;
inline constexpr std::size_t EVENTS_SHOWN = 20;

// Rounding half away from zero, kept a double (0.125 -> 0.13, -2.5 -> -3.0):
// round(x * 100) / 100, round(x * 10) / 10, round(x). Null when absent, NaN
// or infinite.
Json hundredths(std::optional<double> value);
Json tenths(std::optional<double> value);
Json whole(std::optional<double> value);
// The double as it is; null when absent or not finite.
Json number(std::optional<double> value);

Json watchlist_rows(std::span<const tolvane_core::model::AssetSummary> assets);
Json venue_rows(std::span<const tolvane_core::engine::VenueRow> venues);
Json route_rows(const tolvane_core::engine::Route& route);
Json lead_lag_rows(const tolvane_core::engine::LeadLag& pair);
Json event_rows(const tolvane_core::engine::LogEvent& event);
Json route_list(std::span<const tolvane_core::engine::Route> routes, std::size_t limit);
Json lead_lag_list(std::span<const tolvane_core::engine::LeadLag> pairs);
Json event_list(std::span<const tolvane_core::engine::LogEvent> events, std::size_t limit);

// {"mint", "name"} of a token, null without one.
Json token_object(const std::optional<tolvane_core::market::JupToken>& token);
// The Gate listing's sentence, null without one.
Json gate_text(const std::optional<tolvane_core::listings::GateListing>& gate);

// A JSON integer (written without fraction or exponent) that fits 64 signed
// bits; nothing for any other value.
std::optional<std::int64_t> json_i64(const Json& value);

Json json_string(std::string_view text);
Json json_opt_string(const std::optional<std::string>& text);

}  // namespace tolvane::mcp
