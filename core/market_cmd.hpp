// A command to the market actor, sent on its bounded command channel.
#pragma once

#include <string>
#include <variant>

namespace tolvane_core::market {

// A symbol as the sender has it; the actor normalises it.
struct Add {
  std::string symbol{};
  bool operator==(const Add&) const = default;
};

// Matched byte for byte against the followed symbols.
struct Remove {
  std::string symbol{};
  bool operator==(const Remove&) const = default;
};

// Matched byte for byte; a symbol not followed is ignored.
struct Select {
  std::string symbol{};
  bool operator==(const Select&) const = default;
};

using MarketCmd = std::variant<Add, Remove, Select>;

}  // namespace tolvane_core::market
