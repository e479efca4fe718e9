// The application's tool dispatcher and the four market tools. A market tool
// reads the market's latest snapshot, may send one command, and may wait a
// bounded time for the snapshot to show the effect before it answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/market_cmd.hpp"
#include "core/model.hpp"
#include "core/scanner/types.hpp"
#include "omnera/mcp/protocol.hpp"
#include "platform/rt/channel.hpp"
#include "platform/rt/watch.hpp"

namespace tolvane::mcp {

using omnera::mcp::Json;
using omnera::mcp::ToolResult;

struct McpTiming {
  std::chrono::nanoseconds settle_wait = std::chrono::seconds(8);   // watchlist, asset
  std::chrono::nanoseconds add_wait = std::chrono::seconds(30);     // add_asset
  std::chrono::nanoseconds remove_wait = std::chrono::seconds(3);   // remove_asset
  std::chrono::nanoseconds first_scan_wait = std::chrono::seconds(90);  // new_listings
  // How long one of `asset`'s `watch_secs` lasts.
  std::chrono::nanoseconds watch_second = std::chrono::seconds(1);
};

// The cap of `asset`'s `watch_secs`.
inline constexpr std::int64_t MAX_WATCH_SECS = 120;

// What every tool call works on; the server owns it while it runs.
struct McpState {
  platform::rt::WatchReceiver<tolvane_core::model::MarketSnapshot> snapshot_rx;
  platform::rt::WatchReceiver<tolvane_core::scanner::ScanSnapshot> scan_rx;
  platform::rt::Sender<tolvane_core::market::MarketCmd> market_cmd_tx;
  McpTiming timing{};
};

// Waits until the market has published a snapshot of its own, at most
// `limit`. The channel starts with the empty snapshot, made before the market
// has read watchlist.json: a tool answering from it would find no asset.
boost::asio::awaitable<void> wait_for_market(const platform::rt::WatchReceiver<tolvane_core::model::MarketSnapshot>& rx,
                                             std::chrono::nanoseconds limit);

// Runs the tool of that name (compared byte for byte) with the call's
// arguments (null when none); "no tool {}" for any other name. Arguments a
// tool does not name are ignored, and malformed ones take their defaults.
boost::asio::awaitable<ToolResult> call_tool(McpState& state, std::string name, Json arguments);

}  // namespace tolvane::mcp
