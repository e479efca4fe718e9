// The card through which the user swaps SOL against USDT from the hot wallet:
// the wallet and its balances, the limits, the aggregator, RPC and settings
// labels, the size field with the sell and buy buttons, the switch between
// dry run and live mode with its confirmation, the actor's warning lines and
// the trade list. The panel never changes the trading state itself: every
// action is a command offered to the trade actor without waiting, and the
// panel changes only when the actor publishes a new state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/trade/types.hpp"
#include "platform/rt/channel.hpp"
#include "platform/ui/element.hpp"

namespace tolvane::components::trade {

using tolvane_core::trade::TradeCmd;
using tolvane_core::trade::TradeState;

inline constexpr const char* LOG_TARGET = "tolvane::components::trade";

// The context value through which the panel reaches the trade actor: the
// bounded command channel (16 commands).
using TradeCmdTx = platform::rt::Sender<TradeCmd>;

// Queues the command if the channel has room now; otherwise drops it with the
// warning "trade command dropped: {}" and the channel's reason.
void send_trade_cmd(TradeCmdTx& trade_cmd_tx, TradeCmd command);

// Exactly `decimals` digits after the point, or "–" when absent.
std::string format_optional_number(std::optional<double> value, std::uint16_t decimals);

// The RPC endpoint as the panel names it: the host (and port) alone. Node
// providers put access tokens in the address, as user:password@, a path or a
// query, so none of those reaches the screen. Text without "://" is read
// from its start.
std::string rpc_host(std::string_view rpc_url);

// A size typed into the field: a finite number above zero, blanks around it
// allowed; nothing otherwise.
std::optional<double> parse_size(std::string_view text);

struct TradePanelProps {
  TradeState state{};

  // Every field of the state (doubles by value, so a NaN renders again).
  bool operator==(const TradePanelProps&) const = default;
};

platform::ui::Element TradePanel(const TradePanelProps& props);

}  // namespace tolvane::components::trade
