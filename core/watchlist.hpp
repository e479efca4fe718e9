// The followed assets and their file, watchlist.json, shared by the window
// and the assistant server; and the normalisation of a typed symbol.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/rt/error.hpp"

namespace tolvane_core::market {

struct JupToken {
  std::string mint;        // Base58 mint address, the aggregator's "id"
  std::uint8_t decimals = 0;
  std::string name;

  bool operator==(const JupToken&) const = default;
};

struct Asset {
  std::string symbol;
  std::optional<JupToken> jupiter;

  bool operator==(const Asset&) const = default;
};

}  // namespace tolvane_core::market
