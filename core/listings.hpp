// Where Gate stands on listing a coin against USDT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tolvane_core::listings {

struct NotListed {
  bool operator==(const NotListed&) const = default;
};
struct Delisted {
  bool operator==(const Delisted&) const = default;
};
struct CoinAdded {
  bool deposits_open = false;
  bool operator==(const CoinAdded&) const = default;
};
struct PairAdded {
  std::optional<std::int64_t> buy_start;  // unix seconds
  bool operator==(const PairAdded&) const = default;
};
struct PairTrading {
  bool operator==(const PairTrading&) const = default;
};

struct GateListing {
  std::variant<NotListed, Delisted, CoinAdded, PairAdded, PairTrading> state;

  bool operator==(const GateListing&) const = default;
};

}  // namespace tolvane_core::listings
