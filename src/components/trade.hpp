// The trade panel of the SOL view and its rows: the hot wallet and its
// balances, the limits, the size field with the sell and buy buttons, the
// switch between dry run and live mode with its confirmation step, the trade
// actor's warning lines and the trade list. The panel never changes trading
// itself: each action is a command offered to the trade actor without
// waiting, and the screen changes when the actor publishes.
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
using tolvane_core::trade::TradeRecord;
using tolvane_core::trade::TradeState;
using tolvane_core::trade::TradeStatus;

inline constexpr const char* LOG_TARGET = "tolvane::components::trade";

// The context value through which the panel reaches the trade actor: the
// bounded command channel (16 commands).
using TradeCmdTx = platform::rt::Sender<TradeCmd>;

// The block explorer whose "/tx/{signature}" page a row links to.
std::string_view explorer_url();

// Queues the command if the channel has room now; otherwise drops it with the
// warning "trade command dropped: {}" and the channel's reason.
void send_trade_cmd(TradeCmdTx& trade_cmd_tx, TradeCmd command);

// Exactly `decimals` digits after the point, or "–" when absent.
std::string format_optional_number(std::optional<double> value, std::uint16_t decimals);

// USDT per SOL with 5 − floor(log10 p) decimals, kept within 2..10 (2 for 0
// and below): 150.25 → "150.250", 12345 → "12345.00", 0.0123 → "0.0123000".
std::string format_price(double price);

// The host (and port) of an endpoint alone: no scheme, no user or password,
// no path, no query.
std::string rpc_host(std::string_view rpc_url);

// The whole signature below 13 characters, else its first four, "…" and its
// last four.
std::string short_signature(std::string_view signature);

// Whether a text is a transaction signature: Base58 of exactly 64 bytes.
bool is_signature(std::string_view text);

// Basis points by which the fill was worse than the quote (positive: paid
// more when buying, got less when selling); absent unless both are known.
std::optional<double> slip_bps(const TradeRecord& record);

// "quoting…", "would succeed", "rejected: {}" …, and the kind that colours
// it: "pending", "ok", "warn" or "error".
std::string status_text(const TradeStatus& status);
std::string_view status_kind(const TradeStatus& status);

struct TradePanelProps {
  TradeState state{};

  bool operator==(const TradePanelProps&) const = default;
};

struct TradeRowProps {
  TradeRecord record{};

  bool operator==(const TradeRowProps&) const = default;
};

platform::ui::Element TradePanel(const TradePanelProps& props);
platform::ui::Element TradeRow(const TradeRowProps& props);

}  // namespace tolvane::components::trade
