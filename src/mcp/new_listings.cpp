/*
 * Answers the tool call from a copy of one scan snapshot. new_listings waits for a finished scan,
 * listing_filter reads the arguments, and listings_answer picks the rows that pass and has
 * listing_rows describe each. The rows keep the scanner's order, so the limit cuts off the tail.
 * Bad arguments don't fail the call; the one error returned here is that no scan has finished.
 */
#include "src/mcp/new_listings.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "src/mcp/rows.hpp"
#include "src/mcp/settle.hpp"

namespace tolvane::mcp {

namespace {

using tolvane_core::scanner::BestEdge;
using tolvane_core::scanner::NewListing;
using tolvane_core::scanner::ScanSnapshot;

// Returns a pointer into arguments, valid while that value lives unchanged. An explicit JSON null
// is still found and gives a non-null pointer, so callers must check the type too.
const Json* argument(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

Json edge_object(const std::optional<BestEdge>& edge) {
  if (!edge) return nullptr;
  return Json{
      {"blocked", json_opt_string(edge->blocked)},
      {"gross_bps", tenths(edge->gross_bps)},
      {"net_bps", tenths(edge->net_bps)},
      {"open", edge->open()},
      {"route", tolvane_core::scanner::edge_route_label(*edge)},
      {"suspect", edge->suspect()},
  };
}

// A row without signals gives an empty array, not null.
Json signal_texts(const NewListing& row) {
  Json out = Json::array();
  for (const auto& signal : row.signals) out.push_back((signal.positive ? "+" : "-") + signal.text);
  return out;
}

}  // namespace

// For "limit", 500 becomes 100 and 0 becomes 1, while -5, 2.5 and "7" leave the default of 20.
ListingFilter listing_filter(const Json& arguments) {
  ListingFilter filter;
  if (const Json* limit = argument(arguments, "limit"); limit && limit->is_number_integer()) {
    // The JSON library stores parsed non-negative integers as unsigned. They are clamped as such
    // because a value above the signed 64-bit range could turn negative in a signed read and be
    // taken for a malformed limit.
    if (limit->is_number_unsigned()) {
      filter.limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit->get<std::uint64_t>(), 1, MAX_LISTINGS));
    } else if (const std::int64_t wanted = limit->get<std::int64_t>(); wanted >= 0) {
      filter.limit = static_cast<std::size_t>(std::clamp<std::int64_t>(wanted, 1, MAX_LISTINGS));
    }
  }
  // Anything but a fitting integer yields no minimum. Negative minimums are accepted.
  if (const Json* min = argument(arguments, "min_score")) filter.min_score = json_i64(*min);
  if (const Json* fresh = argument(arguments, "fresh_only"); fresh && fresh->is_boolean()) {
    filter.fresh_only = fresh->get<bool>();
  }
  return filter;
}

Json trades_on_rows(const NewListing& row) {
  Json out = Json::array();
  for (const auto& listing : row.trades_on) {
    out.push_back(Json{
        {"exchange", std::string(tolvane_core::scanner::display_name(listing.exchange))},
        {"spread_bps", tenths(listing.spread_bps)},
        {"volume_usd", whole(listing.volume_usd)},
    });
  }
  return out;
}

// An unknown holder count becomes null, so it stays distinct from a real count of 0.
Json listing_rows(const NewListing& row) {
  return Json{
      {"age", row.age},
      {"best_edge", edge_object(row.best_edge)},
      {"binance_alpha", row.binance_alpha},
      {"binance_futures", row.binance_futures},
      {"change_24h_pct", hundredths(row.change_24h_pct)},
      {"holders", row.holders ? Json(*row.holders) : Json(nullptr)},
      {"listed", row.listed},
      {"market_cap_usd", whole(row.market_cap_usd)},
      {"name", row.name},
      {"new_since_start", row.new_since_start},
      {"score", row.score},
      {"signals", signal_texts(row)},
      {"spread_bps", tenths(row.spread_bps)},
      {"symbol", row.symbol},
      {"trades_on", trades_on_rows(row)},
      {"volume_usd", whole(row.volume_usd)},
  };
}

Json listings_answer(const ScanSnapshot& scan, const ListingFilter& filter) {
  Json shown = Json::array();
  for (const NewListing& row : scan.rows) {
    // Counts the rows accepted so far, not those examined, so rows that the filters skip don't use
    // up the limit.
    if (shown.size() >= filter.limit) break;
    // The minimum is inclusive: a score equal to it passes.
    if (filter.min_score && row.score < *filter.min_score) continue;
    if (filter.fresh_only && !row.new_since_start) continue;
    shown.push_back(listing_rows(row));
  }
  // "tokens" counts the rows of the whole scan before filtering, so it can exceed the number
  // shown.
  Json answer{
      {"last_scan", json_opt_string(scan.last_scan)},
      {"shown", std::move(shown)},
      {"tokens", scan.rows.size()},
  };
  // The key is present only when a source failed.
  if (!scan.sources_failed.empty()) answer["sources_failed"] = scan.sources_failed;
  return answer;
}

boost::asio::awaitable<ToolResult> new_listings(McpState& state, const Json& arguments) {
  auto wait = settle_snapshot(state.scan_rx, state.timing.first_scan_wait,
                              [](const ScanSnapshot& s) { return s.last_scan.has_value(); });
  const ScanSnapshot copy = co_await std::move(wait);
  // The wait can end without a finished scan, so the condition is tested again. A status, when
  // there is one, is put in brackets after "yet".
  if (!copy.last_scan) {
    const std::string status = copy.status ? fmt::format(" ({})", *copy.status) : std::string();
    co_return std::unexpected(fmt::format("The first scan hasn't finished yet{}. Try again in a minute.", status));
  }
  co_return listings_answer(copy, listing_filter(arguments));
}

}  // namespace tolvane::mcp
