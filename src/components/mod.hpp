// What the window's components share: the tab choice of the main area and the
// types under which the root's context values are found.
#pragma once

#include <cstdint>

#include "core/market_cmd.hpp"
#include "platform/rt/channel.hpp"
#include "platform/ui/hooks.hpp"

namespace tolvane::components {

// Which view fills the main area. The root provides a Signal<Tab> as a
// context value; the watchlist's items and the new-listings panel set it too.
enum class Tab : std::uint8_t { MarketView, NewListings };

using TabSignal = platform::ui::Signal<Tab>;

// The market actor's command sender, a context value of the root. Components
// only ever offer commands to it (try_send), never wait on it.
using MarketCmdTx = platform::rt::Sender<tolvane_core::market::MarketCmd>;

}  // namespace tolvane::components
