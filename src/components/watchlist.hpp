// The left column: the followed assets with price, best edge, venue count and
// Gate note; a click selects, "×" stops following, the form adds. Every action
// is offered to the market actor without waiting; what it did comes back in a
// later snapshot.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "platform/ui/element.hpp"
#include "src/components/mod.hpp"

namespace tolvane::components::watchlist {

using tolvane_core::market::MarketCmd;
using tolvane_core::model::AssetSummary;

inline constexpr const char* LOG_TARGET = "tolvane::components::watchlist";

// Queues the command if the channel has room now; otherwise drops it with the
// warning "watchlist command dropped: {}" and the channel's reason.
void send_market_cmd(MarketCmdTx& market_cmd_tx, MarketCmd command);

struct WatchlistProps {
  std::vector<AssetSummary> assets{};  // watchlist order
  std::optional<std::string> selected{};
  std::optional<std::string> adding{};
  std::optional<std::string> error{};

  bool operator==(const WatchlistProps&) const = default;
};

using SymbolHandler = platform::ui::Callback<void(std::string)>;

struct WatchItemProps {
  AssetSummary row{};
  bool selected = false;
  SymbolHandler on_select{};
  SymbolHandler on_remove{};

  bool operator==(const WatchItemProps&) const = default;
};

// The rows to list: each symbol once, at its first place. The file may hold a
// symbol twice, and the market actor then keeps both records; but every
// command and every quote reaches only the first, so a second row would be a
// copy that never updates, and it would share its key with the first.
std::vector<const AssetSummary*> distinct_rows(std::span<const AssetSummary> assets);

platform::ui::Element Watchlist(const WatchlistProps& props);
platform::ui::Element WatchItem(const WatchItemProps& props);

}  // namespace tolvane::components::watchlist
