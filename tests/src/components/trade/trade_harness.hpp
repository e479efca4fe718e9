// The trade panel's context value for tests: the command channel, with its
// receiving end kept here so a test reads what the panel sent.
#pragma once

#include <utility>
#include <vector>

#include "platform/rt/channel.hpp"
#include "platform/ui/hooks.hpp"
#include "src/components/trade/trade_panel.hpp"

namespace tolvane::components::trade::testing {

struct TradeContexts {
  explicit TradeContexts(std::size_t capacity = tolvane_core::trade::TRADE_CMD_CAPACITY) {
    auto [tx, rx] = platform::rt::channel<TradeCmd>(capacity);
    trade_cmd_tx = std::move(tx);
    trade_cmd_rx = std::move(rx);
  }
  TradeCmdTx trade_cmd_tx;
  platform::rt::Receiver<TradeCmd> trade_cmd_rx;

  platform::ui::Contexts contexts() const { return platform::ui::Contexts().add(trade_cmd_tx); }

  // Everything queued so far, oldest first.
  std::vector<TradeCmd> sent() {
    std::vector<TradeCmd> out;
    while (auto cmd = trade_cmd_rx.try_recv()) out.push_back(std::move(*cmd));
    return out;
  }
};

}  // namespace tolvane::components::trade::testing
