// The window mode of the executable: logging, the trade configuration, the
// one aggregator client, the engine settings, the five channels between the
// market logic and the interface, the "market-data" thread, and the window
// with its title, size, icon and stylesheet, in which App is launched.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "platform/rt/error.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/window/window.hpp"

namespace tolvane {

inline constexpr std::string_view START_UP_TARGET = "tolvane";
inline constexpr std::string_view WINDOW_TITLE = "Tolvane 0.1.48";
inline constexpr int WINDOW_WIDTH = 1420;
inline constexpr int WINDOW_HEIGHT = 940;
inline constexpr int ICON_SIZE = 64;

// True when the command line (the program's path first) asks for the
// assistant server: a first argument of exactly "mcp". Anything else, and
// "mcp" in any later place, opens the window.
bool wants_assistant_server(std::span<const char* const> args);

// The log on standard output (filter from TOLVANE_LOG, default "info";
// colours unless NO_COLOR is set non-empty), with GLib's log routed into it.
void install_logging();

// The icon kept in the executable, decoded and scaled to 64 by 64 with the
// Lanczos3 filter; nothing when any step fails.
std::optional<platform::window::Image> window_icon();

// Title, inner size, icon and the page head holding the whole stylesheet.
platform::window::WindowConfig window_config();

// Loads the trade configuration, builds the aggregator client and the engine
// settings, logs the aggregator line, makes the five channels and starts the
// "market-data" thread with the market actor, the scanner and the trade
// actor's place. Gives the root's five context values in launch order:
// snapshot_rx, trade_state_rx, scan_rx, trade_cmd_tx, market_cmd_tx. Fails
// with "spawn market-data thread" when the thread cannot start.
platform::rt::Result<platform::ui::Contexts> start_market_data();

// The whole window mode after the application record is set: logging, the
// market, the window; returns the exit status once the window is closed.
int run_window();

}  // namespace tolvane
