/*
 * Answers the assistant's tool calls from the market's published snapshots. call_tool picks a
 * handler by name; the market handlers that take a symbol normalise it, check it against a
 * snapshot, send a command through `send` and then wait in settle_snapshot until a condition on
 * the snapshot holds. That wait ends without an error when its time is up, so handlers look again
 * at the copy they get back before they build the JSON answer. All of them share one McpState by
 * reference, which must outlive the call. wait_for_market belongs before the first call, while the
 * channel may still hold its empty starting value.
 */
#include "src/mcp/tools.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/watchlist.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/timeout.hpp"
#include "src/mcp/new_listings.hpp"
#include "src/mcp/rows.hpp"
#include "src/mcp/settle.hpp"

namespace tolvane::mcp {

namespace {

using tolvane_core::market::MarketCmd;
using tolvane_core::model::AssetSummary;
using tolvane_core::model::MarketSnapshot;

ToolResult error(std::string text) { return std::unexpected(std::move(text)); }

std::string not_followed(const std::string& symbol) {
  return fmt::format("{} is not in the watchlist: add it with add_asset", symbol);
}

// Null stands both for a missing key and for arguments that are not an object, such as the null of
// a call without any. The pointer leads into `arguments` and is good only as long as that object
// lives.
const Json* argument(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// The `symbol` argument normalised, or normalize_symbol's refusal; a missing
// or non-string symbol is the empty text.
std::expected<std::string, std::string> symbol_argument(const Json& arguments) {
  const Json* symbol = argument(arguments, "symbol");
  const std::string text = symbol && symbol->is_string() ? symbol->get<std::string>() : std::string();
  return tolvane_core::market::normalize_symbol(text);
}

// `watch_secs` when it is a JSON integer above 0, capped.
std::int64_t watch_seconds(const Json& arguments) {
  const Json* watch = argument(arguments, "watch_secs");
  // The type counts, not the value: 5.0 and "5" are not JSON integers and mean no watch, just like
  // a missing key.
  if (!watch || !watch->is_number_integer()) return 0;
  // Beyond the signed range is far beyond the cap.
  const std::int64_t seconds = json_i64(*watch).value_or(MAX_WATCH_SECS);
  // A negative count becomes 0, so -5 means no watch, and 500 becomes 120.
  return std::clamp<std::int64_t>(seconds, 0, MAX_WATCH_SECS);
}

// The pointer leads into `snapshot`, so a caller that keeps it must keep that snapshot as well;
// is_followed may pass a temporary because only a bool leaves it.
const AssetSummary* find_asset(const MarketSnapshot& snapshot, const std::string& symbol) {
  auto it = std::find_if(snapshot.assets.begin(), snapshot.assets.end(),
                         [&](const AssetSummary& a) { return a.symbol == symbol; });
  return it == snapshot.assets.end() ? nullptr : &*it;
}

bool is_followed(const MarketSnapshot& snapshot, const std::string& symbol) {
  return find_asset(snapshot, symbol) != nullptr;
}

bool is_selected(const MarketSnapshot& snapshot, const std::string& symbol) {
  return snapshot.selected && *snapshot.selected == symbol;
}

// Enough venues quote fresh for the numbers to mean something: at least two,
// and at least half of those that list the asset.
bool enough_fresh(std::size_t fresh, std::size_t listing) { return fresh >= 2 && 2 * fresh >= listing; }

// all_of is true for an empty list, hence the separate test: with no assets the wait lasts its
// full settle_wait and the tool then answers with an empty list.
bool watchlist_settled(const MarketSnapshot& s) {
  return !s.assets.empty() && std::all_of(s.assets.begin(), s.assets.end(), [](const AssetSummary& a) {
           return enough_fresh(a.venues_fresh, a.venues_listing) && a.price_usd.has_value();
         });
}

// The detail describes the selected asset alone, so the selection is tested first; otherwise the
// venues of the previously selected asset could settle the wait for this one.
bool asset_settled(const MarketSnapshot& s, const std::string& symbol) {
  if (!is_selected(s, symbol)) return false;
  std::size_t fresh = 0;
  std::size_t listing = 0;
  for (const auto& row : s.detail.venues) {
    if (row.not_listed) continue;
    ++listing;
    if (!row.stale) ++fresh;
  }
  // Venues that do not list the asset count on neither side. With 5 listing, 3 fresh are enough (6
  // >= 5) and 2 are not (4 < 5); a single listing venue never is.
  return enough_fresh(fresh, listing);
}

// Sends a command, waiting for room; false once the market actor is gone.
boost::asio::awaitable<bool> send(McpState& state, MarketCmd command) {
  auto sent = state.market_cmd_tx.send(std::move(command));
  auto result = co_await std::move(sent);
  co_return result.has_value();
}

constexpr const char* MARKET_STOPPED = "the market stopped";

// The message of a save of watchlist.json that failed between the two
// snapshots, if one did.
std::optional<std::string> failed_save(const MarketSnapshot& before, const MarketSnapshot& after) {
  // The counter is compared, not the message, so a second failure with the same text still shows.
  // `before` must therefore be taken before the command is sent.
  if (after.save_failures == before.save_failures) return std::nullopt;
  return after.save_failure.value_or("could not save the watchlist");
}

// The condition holds `symbol` by reference across the wait, so the caller's string has to live
// until this has been awaited.
boost::asio::awaitable<MarketSnapshot> select_and_settle(McpState& state, const std::string& symbol) {
  auto wait = settle_snapshot(state.snapshot_rx, state.timing.settle_wait,
                              [&symbol](const MarketSnapshot& s) { return asset_settled(s, symbol); });
  co_return co_await std::move(wait);
}

// The venues, routes and events come from the detail, which carries no check of its own here:
// callers make sure that `symbol` is selected in `copy`. Fields taken from the summary turn null
// when the asset is not in the list.
Json asset_answer(const MarketSnapshot& copy, const std::string& symbol) {
  const AssetSummary* summary = find_asset(copy, symbol);
  const auto& detail = copy.detail;
  return Json{
      {"events", event_list(detail.events, EVENTS_SHOWN)},
      {"gate", summary ? gate_text(summary->gate) : Json(nullptr)},
      {"jupiter_token", summary ? token_object(summary->jupiter) : Json(nullptr)},
      {"lead_lag", lead_lag_list(detail.lead_lag)},
      {"moves_measured", detail.moves_measured},
      {"price_usdt", summary ? number(summary->price_usd) : Json(nullptr)},
      {"routes", route_list(detail.routes, ROUTES_SHOWN)},
      {"symbol", symbol},
      {"venues", venue_rows(detail.venues)},
  };
}

boost::asio::awaitable<ToolResult> watchlist_tool(McpState& state) {
  auto wait = settle_snapshot(state.snapshot_rx, state.timing.settle_wait, watchlist_settled);
  const MarketSnapshot copy = co_await std::move(wait);
  co_return Json{{"assets", watchlist_rows(copy.assets)}};
}

boost::asio::awaitable<ToolResult> asset_tool(McpState& state, const Json& arguments) {
  const auto symbol = symbol_argument(arguments);
  if (!symbol) co_return error(symbol.error());
  // Refused before anything is sent, so asking for an unknown asset does not touch the market's
  // selection.
  if (!is_followed(state.snapshot_rx.get(), *symbol)) co_return error(not_followed(*symbol));
  auto sent = send(state, tolvane_core::market::Select{*symbol});
  if (!co_await std::move(sent)) co_return error(MARKET_STOPPED);

  MarketSnapshot copy = co_await select_and_settle(state, *symbol);
  // The wait may have ended on time with another asset still selected. Few fresh venues are
  // acceptable here, a wrong selection is not.
  if (!is_selected(copy, *symbol)) co_return error(not_followed(*symbol));

  if (const std::int64_t watch = watch_seconds(arguments); watch > 0) {
    // With the default timing this holds the call for up to 120 seconds, on top of the settling
    // before it and perhaps once more after it.
    co_await platform::rt::sleep(watch * state.timing.watch_second);
    copy = state.snapshot_rx.get();
    // The detail is the selected asset's: if the selection moved while we
    // watched (the asset was removed through the watchlist file), answering
    // from it would describe another asset under this symbol.
    if (!is_selected(copy, *symbol)) {
      if (!is_followed(copy, *symbol)) {
        co_return error(fmt::format("{} left the watchlist while it was watched", *symbol));
      }
      // Still followed but no longer selected: the asset is selected again and given a new
      // settling time, since the detail at hand is another asset's.
      auto reselect = send(state, tolvane_core::market::Select{*symbol});
      if (!co_await std::move(reselect)) co_return error(MARKET_STOPPED);
      copy = co_await select_and_settle(state, *symbol);
      if (!is_selected(copy, *symbol)) co_return error(not_followed(*symbol));
    }
  }
  co_return asset_answer(copy, *symbol);
}

boost::asio::awaitable<ToolResult> add_asset_tool(McpState& state, const Json& arguments) {
  const auto symbol = symbol_argument(arguments);
  if (!symbol) co_return error(symbol.error());
  const MarketSnapshot before = state.snapshot_rx.get();
  // Refers into `before`, which stays in this coroutine's frame through the wait and the checks
  // after it.
  const std::optional<std::string>& earlier_error = before.error;
  auto sent = send(state, tolvane_core::market::Add{*symbol});
  if (!co_await std::move(sent)) co_return error(MARKET_STOPPED);

  auto added = [&](const MarketSnapshot& s) {
    // While a lookup runs, neither a listed symbol nor a new error ends the wait. After that,
    // success is the symbol in the list, and failure is an error text other than the one shown
    // before the command.
    if (s.adding) return false;
    return is_followed(s, *symbol) || (s.error && s.error != earlier_error);
  };
  auto wait = settle_snapshot(state.snapshot_rx, state.timing.add_wait, added);
  const MarketSnapshot copy = co_await std::move(wait);

  if (const AssetSummary* summary = find_asset(copy, *symbol)) {
    // An asset already followed settles before the market has even read the
    // command; an error line it still shows from before is not about this add.
    // A failed save is this add's news even when an earlier one showed the
    // same line.
    std::optional<std::string> note = copy.error != earlier_error ? copy.error : std::nullopt;
    if (auto failure = failed_save(before, copy)) note = std::move(failure);
    co_return Json{
        {"added", json_string(*symbol)},
        {"jupiter_token", summary->jupiter ? json_string(summary->jupiter->name) : Json(nullptr)},
        {"note", json_opt_string(note)},
    };
  }
  // From here on the asset is not in the list: a reported error goes first, then a lookup that
  // outlasted add_wait, then the plain refusal.
  if (copy.error) co_return error(*copy.error);
  if (copy.adding) {
    co_return error(fmt::format("{} is still being looked up on Jupiter; check the watchlist in a moment", *symbol));
  }
  co_return error(fmt::format("{} was not added", *symbol));
}

boost::asio::awaitable<ToolResult> remove_asset_tool(McpState& state, const Json& arguments) {
  const auto symbol = symbol_argument(arguments);
  if (!symbol) co_return error(symbol.error());
  const MarketSnapshot before = state.snapshot_rx.get();
  if (!is_followed(before, *symbol)) {
    co_return error(fmt::format("{} is not in the watchlist", *symbol));
  }
  auto sent = send(state, tolvane_core::market::Remove{*symbol});
  if (!co_await std::move(sent)) co_return error(MARKET_STOPPED);

  auto removed = [&](const MarketSnapshot& s) { return !is_followed(s, *symbol); };
  auto wait = settle_snapshot(state.snapshot_rx, state.timing.remove_wait, removed);
  const MarketSnapshot copy = co_await std::move(wait);

  Json symbols = Json::array();
  // Taken from the snapshot that ended the wait, so the list also reflects changes made by others
  // in the meantime.
  for (const auto& a : copy.assets) symbols.push_back(a.symbol);
  Json answer{{"removed", json_string(*symbol)}, {"watchlist", std::move(symbols)}};
  // Gone from the market but not from the file: the next start would bring
  // it back.
  if (auto failure = failed_save(before, copy)) answer["note"] = std::move(*failure);
  co_return answer;
}

}  // namespace

boost::asio::awaitable<void> wait_for_market(const platform::rt::WatchReceiver<MarketSnapshot>& rx,
                                             std::chrono::nanoseconds limit) {
  platform::rt::WatchReceiver<MarketSnapshot> own = rx;
  // A version above 0 means that something has been published since the channel was made, so there
  // is nothing to wait for. A timeout and a closed channel both end the wait silently.
  if (own.version() != 0) co_return;
  auto wait = platform::rt::timeout(limit, own.changed());
  (void)co_await std::move(wait);
}

// `name` and `arguments` are taken by value so that they live in this coroutine's frame while the
// handlers, which hold references to them, are suspended.
boost::asio::awaitable<ToolResult> call_tool(McpState& state, std::string name, Json arguments) {
  if (name == "watchlist") co_return co_await watchlist_tool(state);
  if (name == "asset") co_return co_await asset_tool(state, arguments);
  if (name == "add_asset") co_return co_await add_asset_tool(state, arguments);
  if (name == "remove_asset") co_return co_await remove_asset_tool(state, arguments);
  if (name == "new_listings") co_return co_await new_listings(state, arguments);
  co_return error(fmt::format("no tool {}", name));
}

}  // namespace tolvane::mcp
