// The assistant window: the shared connect window with this application's
// introduction and example questions, shown while `McpOpen` holds true.
#pragma once

#include <string_view>

#include "platform/ui/element.hpp"
#include "src/components/mod.hpp"

namespace tolvane::components::mcp {

inline constexpr std::string_view MCP_INTRO =
    "Ask Claude about the market: where the widest edges are right now, which venue lags, what Gate and MEXC just "
    "listed that Binance doesn't have. It can add and remove assets in your watchlist too, and this window follows. "
    "Trading stays here, in the app.";
inline constexpr std::string_view MCP_EXAMPLES =
    "\u201cWhere is SOL cheapest to buy right now, after fees?\u201d, or \u201cWhat did Gate list this week that "
    "looks serious?\u201d";

// The connect window's close: clears the open flag.
void close_mcp_window(const McpOpen& open);

// No props: renders nothing while the `McpOpen` context value is false.
platform::ui::Element McpWindow();

}  // namespace tolvane::components::mcp
