// Where Gate stands on listing a coin against USDT, how the market finds out
// from Gate's public REST API, and the two texts that show it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/feeds/types.hpp"
#include "platform/rt/error.hpp"

// Most users want the value alone; the check's client is only named here so
// that they do not all compile the HTTP header.
namespace platform::net {
class HttpClient;
}
namespace platform::rt {
template <class T>
class Sender;
}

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

// A check result: the listing or why Gate could not be asked.
using GateListingResult = platform::rt::Result<GateListing>;

// What a check sends back: the symbol it was given, the same shared text.
struct ListingCheck {
  feeds::Symbol symbol;
  GateListingResult result;
};

// The longest part of a 4xx reply's body that goes into an error text. Bodies
// come from outside and end up in the log: a proxy's HTML page or a hostile
// body must not flood it or write terminal control sequences into it.
inline constexpr std::size_t MAX_ERROR_BODY_BYTES = 200;

// The two requests of one check against `root`, without the send: at most two
// GETs, the symbol percent-encoded as one path segment.
boost::asio::awaitable<GateListingResult> fetch_gate_listing(std::string symbol, platform::net::HttpClient http,
                                                             std::string root);

// The task the market actor spawns per due asset: the fetch against `root`
// (gate_api_url() when not given), then exactly one (symbol, result) on the
// actor's listing channel, waiting for room. When the actor is gone the
// result is dropped.
boost::asio::awaitable<void> check_gate_listing(feeds::Symbol symbol, platform::net::HttpClient http,
                                                platform::rt::Sender<ListingCheck> results);
boost::asio::awaitable<void> check_gate_listing(feeds::Symbol symbol, platform::net::HttpClient http,
                                                platform::rt::Sender<ListingCheck> results, std::string root);

// A body made fit for an error text: at most MAX_ERROR_BODY_BYTES (cut on a
// character boundary and marked with "…"), control characters as blanks.
std::string error_body_excerpt(std::string_view body);

}  // namespace tolvane_core::listings
