// The trade actor: one task that owns the Trader, reads the wallet's
// balances at start and every 30 s, takes the window's commands one at a
// time (a trade runs to its end before the next command is looked at) and
// publishes its whole state after every change. It ends when its command
// channel is closed and drained.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/jupiter.hpp"
#include "core/trade/config.hpp"
#include "core/trade/trader.hpp"
#include "core/trade/types.hpp"
#include "platform/rt/channel.hpp"
#include "platform/rt/watch.hpp"

namespace tolvane_core::trade {

boost::asio::awaitable<void> run_trade_actor(config::LoadedTradeConfig config,
                                             std::shared_ptr<tolvane_core::jupiter::JupiterClient> jupiter,
                                             platform::rt::Receiver<TradeCmd> trade_cmd_rx,
                                             platform::rt::WatchSender<TradeState> trade_state_tx,
                                             TraderOptions options = {});

// One command, handled to its end.
boost::asio::awaitable<void> handle_command(Trader& trader, TradeCmd command);

}  // namespace tolvane_core::trade
