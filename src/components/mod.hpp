// What the window's components share through the context: the tab choice, the
// open flag of the assistant window and the market actor's command sender.
// `App` provides the three; a component looks each up by its type.
#pragma once

#include <cstdint>

#include "core/market_cmd.hpp"
#include "platform/rt/channel.hpp"
#include "platform/ui/hooks.hpp"

namespace tolvane::components {

// Which view fills the main area; `MarketView` at start.
enum class Tab : std::uint8_t { MarketView = 0, NewListings = 1 };

// The context value of the tab: one reactive cell that `App` renders from and
// that the watchlist and the new-listings panel set.
using TabCell = platform::ui::Signal<Tab>;

// The context value through which components reach the market actor: the
// bounded command channel (16 commands), offered to without waiting.
using MarketCmdTx = platform::rt::Sender<tolvane_core::market::MarketCmd>;

namespace mcp {

// The context value that says whether the assistant window is shown: false
// at start, set by the header's "MCP" button, cleared by the window's close.
struct McpOpen {
  platform::ui::Signal<bool> open;

  bool operator==(const McpOpen&) const = default;
};

}  // namespace mcp

}  // namespace tolvane::components
