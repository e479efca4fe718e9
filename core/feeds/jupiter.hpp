// The price feed of the sixth venue. The aggregator has no quote stream, so
// each tick buys one followed token with 100 USDT on paper and sells it back:
// ask = what one token costs on the way in, bid = what it fetches on the way
// out, both executable at the aggregator's routing rather than a top of book.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/feeds/types.hpp"
#include "core/jupiter.hpp"
#include "core/watchlist.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/channel.hpp"
#include "platform/rt/error.hpp"
#include "platform/rt/watch.hpp"

namespace tolvane_core::feeds::jupiter {

inline constexpr std::string_view LOG_TARGET = "tolvane_core::feeds::jupiter";

// USDT on Solana, 6 decimals.
inline constexpr std::string_view USDT_MINT = "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB";
inline constexpr double USDT_UNITS_PER_USDT = 1'000'000.0;
// The stake of one round: 100 USDT in base units.
inline constexpr std::uint64_t STAKE_UNITS = 100'000'000;
inline constexpr double STAKE_USDT = 100.0;
inline constexpr std::string_view SLIPPAGE_BPS = "50";
inline constexpr std::string_view QUOTE_PATH = "/swap/v1/quote";

// A round costs two requests and runs only while ten more would still fit,
// keeping those for token searches and trades.
inline constexpr std::uint32_t ROUND_REQUESTS = 2;
inline constexpr std::uint32_t ROUND_HEADROOM = 10;

struct JupiterPollTiming {
  // The total time-out of each quote request, connecting included.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
  // The wait after a rate-limit reply; it doubles with each further one up
  // to max_pause, and a successful round resets it.
  std::chrono::nanoseconds first_pause = std::chrono::seconds(15);
  std::chrono::nanoseconds max_pause = std::chrono::seconds(120);
  // The tick period; none: the client's quote_interval, which follows from
  // the budget.
  std::optional<std::chrono::nanoseconds> tick;
};

// The followed assets that have an aggregator token, in watchlist order.
using TokenPairs = std::vector<std::pair<Symbol, market::JupToken>>;

struct RoundTrip {
  double bid = 0.0;  // USDT per whole token
  double ask = 0.0;
  std::chrono::steady_clock::time_point received;  // when the second reply was read

  bool operator==(const RoundTrip&) const = default;
};

// A failed quote request; `status` is the reply's when it was 400 to 599, so
// that a rate limit and a refused token can be told from a venue fault.
struct QuoteError {
  platform::rt::Error error;
  std::optional<std::uint16_t> status;

  bool operator==(const QuoteError&) const = default;
};

template <class T>
using QuoteResult = std::expected<T, QuoteError>;

// "outAmount" as an unsigned decimal: an optional "+" and digits only. Any
// other text, or a value beyond 64 bits, is 0, which the round treats as no
// usable quote.
std::uint64_t parse_out_amount(std::string_view text);

// The two prices of a round trip; none when either amount is 0.
std::optional<RoundTrip> round_trip_prices(std::uint64_t tokens_out, std::uint64_t usdt_back, std::uint8_t decimals,
                                           std::chrono::steady_clock::time_point received);

// One quote: how many units of `output` the aggregator gives for `amount`
// units of `input`. Both references must outlive the call.
boost::asio::awaitable<QuoteResult<std::uint64_t>> quote_out_amount(const platform::net::HttpClient& http,
                                                                    const tolvane_core::jupiter::JupiterClient& jupiter,
                                                                    std::string_view input, std::string_view output,
                                                                    std::uint64_t amount);

// 100 USDT into the token and straight back; none when an amount is 0 (the
// second request is not sent when the first gives nothing). Both references
// must outlive the call.
boost::asio::awaitable<QuoteResult<std::optional<RoundTrip>>> round_trip_quote(
    const platform::net::HttpClient& http, const tolvane_core::jupiter::JupiterClient& jupiter,
    const market::JupToken& token);

// The poller task: one round per tick over the tokens in turn, reporting
// quotes and, on change only, Connected or Disconnected. Ends when the
// feed-event channel closes; the end or a change of the token list does not
// end it.
boost::asio::awaitable<void> poll_jupiter_prices(std::shared_ptr<tolvane_core::jupiter::JupiterClient> jupiter,
                                                 platform::rt::WatchReceiver<TokenPairs> tokens,
                                                 platform::rt::Sender<FeedEvent> events, JupiterPollTiming timing = {});

}  // namespace tolvane_core::feeds::jupiter
