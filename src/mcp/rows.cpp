/*
 * Converts engine, market and listing records into JSON field by field. Doubles pass through
 * rounded or number, which turn absent and non-finite values into null, and optional objects and
 * texts become null when empty. The list functions keep their input's order, and those with a
 * limit take rows from the front. json_i64 works the other way, reading an integer out of a tool
 * argument.
 */
#include "src/mcp/rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvane::mcp {

namespace {

using tolvane_core::engine::FeedStatus;
using tolvane_core::feeds::display_name;

// The switch has no default, so a compiler can warn when an enumerator is added without a name.
// The last return covers a value outside the enumeration.
std::string_view connection_name(FeedStatus status) {
  switch (status) {
    case FeedStatus::Connecting: return "connecting";
    case FeedStatus::Connected: return "connected";
    case FeedStatus::Disconnected: return "disconnected";
  }
  return "connecting";
}

// Copies the view into a string, so the JSON value owns its text.
Json name(std::string_view text) { return std::string(text); }

}  // namespace

namespace {

// Scales, rounds to a whole number and scales back: with a scale of 10, 3.26 becomes 32.6, then
// 33, then 3.3. The result is the nearest double, not an exact decimal.
Json rounded(std::optional<double> value, double scale) {
  if (!value || !std::isfinite(*value)) return nullptr;
  const double out = std::round(*value * scale) / scale;
  if (!std::isfinite(out)) return nullptr;  // x * scale overflowed
  return out;
}

}  // namespace

Json hundredths(std::optional<double> value) { return rounded(value, 100.0); }
Json tenths(std::optional<double> value) { return rounded(value, 10.0); }
Json whole(std::optional<double> value) { return rounded(value, 1.0); }

// Used for prices and fees, where rounding could lose the value: a price of 0.000012 would become
// 0 in hundredths.
Json number(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

Json token_object(const std::optional<tolvane_core::market::JupToken>& token) {
  if (!token) return nullptr;
  return Json{{"mint", token->mint}, {"name", token->name}};
}

Json gate_text(const std::optional<tolvane_core::listings::GateListing>& gate) {
  if (!gate) return nullptr;
  return gate->long_text();
}

// Every listed asset gives one row, repeated symbols included. The price goes out unrounded under
// "price_usdt", although the field is called price_usd.
Json watchlist_rows(std::span<const tolvane_core::model::AssetSummary> assets) {
  Json rows = Json::array();
  for (const auto& a : assets) {
    rows.push_back(Json{
        {"best_gross_bps", hundredths(a.best_gross_bps)},
        {"gate", gate_text(a.gate)},
        {"jupiter_token", token_object(a.jupiter)},
        {"price_usdt", number(a.price_usd)},
        {"symbol", a.symbol},
        {"venues_fresh", a.venues_fresh},
        {"venues_listing", a.venues_listing},
    });
  }
  return rows;
}

// Bid, ask and fee keep their full precision, spreads and deviations get two decimals, and times
// are rounded to whole milliseconds. A missing quote leaves null in its field and the row stays.
Json venue_rows(std::span<const tolvane_core::engine::VenueRow> venues) {
  Json rows = Json::array();
  for (const auto& v : venues) {
    rows.push_back(Json{
        {"ask", number(v.ask)},
        {"bid", number(v.bid)},
        {"connection", name(connection_name(v.connection))},
        {"lag_ms", whole(v.lag_ms)},
        {"network_ms", whole(v.network_ms)},
        {"not_listed", v.not_listed},
        {"quotes_per_sec", v.quotes_per_sec},
        {"spread_bps", hundredths(v.spread_bps)},
        {"stale", v.stale},
        {"taker_fee_bps", number(v.taker_fee_bps)},
        {"venue", name(display_name(v.venue))},
        {"vs_median_bps", hundredths(v.vs_median_bps)},
    });
  }
  return rows;
}

// Gross, net and best-seen edges share one rounding, so they can be compared with each other.
Json route_rows(const tolvane_core::engine::Route& route) {
  return Json{
      {"best_gross_bps_seen", hundredths(route.best_gross_bps_seen)},
      {"buy_on", name(display_name(route.buy_on))},
      {"gross_bps", hundredths(route.gross_bps)},
      {"net_bps", hundredths(route.net_bps)},
      {"sell_on", name(display_name(route.sell_on))},
  };
}

// Unreliable pairs are included too; "reliable" lets the reader tell them apart.
Json lead_lag_rows(const tolvane_core::engine::LeadLag& pair) {
  return Json{
      {"follower", name(display_name(pair.follower))},
      {"leader", name(display_name(pair.leader))},
      {"median_delay_ms", whole(pair.median_delay_ms)},
      {"moves_matched", pair.moves_matched},
      {"reliable", pair.reliable},
  };
}

Json event_rows(const tolvane_core::engine::LogEvent& event) {
  return Json{
      {"at", event.at},
      {"kind", name(tolvane_core::engine::kind_text(event.kind))},
      {"text", event.text},
  };
}

// span::first requires a count no larger than the span, hence the minimum: 4 routes with a limit
// of 10 give 4 rows. The caller's order decides which routes are kept.
Json route_list(std::span<const tolvane_core::engine::Route> routes, std::size_t limit) {
  Json rows = Json::array();
  for (const auto& route : routes.first(std::min(limit, routes.size()))) rows.push_back(route_rows(route));
  return rows;
}

// Takes no limit, so each pair gets a row.
Json lead_lag_list(std::span<const tolvane_core::engine::LeadLag> pairs) {
  Json rows = Json::array();
  for (const auto& pair : pairs) rows.push_back(lead_lag_rows(pair));
  return rows;
}

// Cuts to the limit as route_list does, so the events must arrive with the ones to keep at the
// front.
Json event_list(std::span<const tolvane_core::engine::LogEvent> events, std::size_t limit) {
  Json rows = Json::array();
  for (const auto& event : events.first(std::min(limit, events.size()))) rows.push_back(event_rows(event));
  return rows;
}

// The unsigned case comes first because is_number_integer is true for unsigned values as well.
// There 9223372036854775807 still fits, while one more yields nothing instead of wrapping to a
// negative number. 7.0 and "7" also yield nothing.
std::optional<std::int64_t> json_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

Json json_string(std::string_view text) { return std::string(text); }

// Both branches are spelled as Json so that the conditional has one type. An empty string stays ""
// and is not turned into null.
Json json_opt_string(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace tolvane::mcp
