// Where Gate stands on listing a coin against USDT, the decision over Gate's
// two replies and the two texts that show it. The model's rows carry these
// values and nearly everything includes the model, so this header stays free
// of Asio and HTTP: the check that asks Gate is in core/listings_check.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

  // "Gate: trading", "Gate: opens 05 Mar 14:30" ...: the watchlist row's note
  // and the "was" part of a listing event.
  std::string short_text() const;
  // "Gate trades the USDT pair" ...: the sentence of a listing event.
  std::string long_text() const;

  bool operator==(const GateListing&) const = default;
};

// The root of Gate's public API v4; TOLVANE_GATE_API_URL replaces it.
inline constexpr std::string_view GATE_API_DEFAULT_URL = "https://api.gateio.ws/api/v4";
inline constexpr const char* GATE_API_URL_VARIABLE = "TOLVANE_GATE_API_URL";

// The root in use, without a trailing "/".
std::string gate_api_url();

// What Gate says about the currency and its USDT pair.
struct GateCurrency {
  bool delisted = false;
  bool deposit_disabled = false;
  bool operator==(const GateCurrency&) const = default;
};
struct GatePair {
  std::string trade_status;
  std::int64_t buy_start = 0;  // unix seconds
  bool operator==(const GatePair&) const = default;
};

// The decision over the two replies at `now_unix` (whole seconds): delisted
// wins, then a missing pair, then a buying start still ahead, then the two
// trading words exactly as written.
GateListing decide_gate_listing(const GateCurrency& currency, const std::optional<GatePair>& pair,
                                std::int64_t now_unix);

}  // namespace tolvane_core::listings
