// The items of the window's two trade channels. Trading (the trade actor and
// its panel) is not part of this build: the channels exist and carry these
// empty values, and nothing sends on them.
#pragma once

#include <cstddef>

namespace tolvane::trade {

// What the trade actor will publish; the window mirrors it by value.
struct TradeState {
  bool operator==(const TradeState&) const = default;
};

// A command to the trade actor.
struct TradeCmd {
  bool operator==(const TradeCmd&) const = default;
};

inline constexpr std::size_t TRADE_COMMAND_CAPACITY = 16;

}  // namespace tolvane::trade
