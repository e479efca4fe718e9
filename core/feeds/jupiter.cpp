/*
 * Polls the aggregator for one followed token per tick and turns a buy quote and a sell quote into
 * an ask and a bid. poll_jupiter_prices drives a Poller, whose round picks the token, reserves the
 * request budget, awaits both quotes and sends the events. The two requests are chained: the
 * amount the first returns is the amount the second sells. A failure carries the HTTP status of an
 * error reply, and that status decides whether the token or the venue is blamed.
 */
#include "core/feeds/jupiter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/interval.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::feeds::jupiter {

namespace asio = boost::asio;
namespace json = platform::json;
using platform::net::HttpClient;
using platform::rt::Error;
using Clock = std::chrono::steady_clock;
using tolvane_core::jupiter::JupiterClient;

namespace {

constexpr std::uint16_t TOO_MANY_REQUESTS = 429;

struct QuoteResponse {
  std::string_view out_amount;
};

platform::rt::Result<void> read_value(json::Value v, QuoteResponse& r) {
  return v.read_object(json::required("outAmount", r.out_amount));
}

QuoteError failure(Error error, std::optional<std::uint16_t> status = std::nullopt) {
  return QuoteError{std::move(error), status};
}

// A 4xx reply other than 429 is blamed on the token asked for, so it leaves the venue's status as
// it was. Errors without a status (a failed send, an undecodable body) and 5xx replies give false
// and count against the venue.
bool is_token_fault(const QuoteError& e) {
  return e.status && *e.status >= 400 && *e.status <= 499 && *e.status != TOO_MANY_REQUESTS;
}

}  // namespace

std::uint64_t parse_out_amount(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // One leading "+" has been removed by now, so "+42" gives 42, while "++42", "-1", "1.5" and a
  // lone "+" give 0.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is all digits here, so what is left to fail is the range: 18446744073709551616, one
  // above the 64-bit maximum, ends as 0.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::optional<RoundTrip> round_trip_prices(std::uint64_t tokens_out, std::uint64_t usdt_back, std::uint8_t decimals,
                                           Clock::time_point received) {
  // Zero tokens would make both divisions below divide by zero, and zero USDT back would pass for
  // a real bid of 0.
  if (tokens_out == 0 || usdt_back == 0) return std::nullopt;
  // With 9 decimals, 500000000 units are 0.5 token. If selling them returns 99800000 USDT units,
  // that is 99.8 USDT, so the bid is 99.8 / 0.5 = 199.6 and the ask is 100 / 0.5 = 200.
  const double tokens = static_cast<double>(tokens_out) / std::pow(10.0, static_cast<double>(decimals));
  const double usdt = static_cast<double>(usdt_back) / USDT_UNITS_PER_USDT;
  return RoundTrip{.bid = usdt / tokens, .ask = STAKE_USDT / tokens, .received = received};
}

asio::awaitable<QuoteResult<std::uint64_t>> quote_out_amount(const HttpClient& http, const JupiterClient& jupiter,
                                                             std::string_view input, std::string_view output,
                                                             std::uint64_t amount) {
  auto request = jupiter.get(QUOTE_PATH)
                     .with_query("inputMint", input)
                     .with_query("outputMint", output)
                     .with_query("amount", std::to_string(amount))
                     .with_query("slippageBps", SLIPPAGE_BPS);
  auto sent = co_await http.send(std::move(request));
  if (!sent) co_return std::unexpected(failure(std::move(sent.error())));
  // Only these replies put a status into the error. Any other status goes on to the decoder, and a
  // body that cannot be read there fails without one.
  if (sent->status >= 400 && sent->status <= 599) {
    co_return std::unexpected(failure(platform::net::status_error(*sent), sent->status));
  }

  json::Parser parser;
  auto root = parser.parse(sent->body);
  if (!root) co_return std::unexpected(failure(std::move(root.error()).context("error decoding response body")));
  QuoteResponse reply;
  if (auto read = read_value(*root, reply); !read) {
    co_return std::unexpected(failure(std::move(read.error()).context("error decoding response body")));
  }
  // The amount is a view, so it is converted while the parser and the reply body are still alive.
  co_return parse_out_amount(reply.out_amount);
}

asio::awaitable<QuoteResult<std::optional<RoundTrip>>> round_trip_quote(const HttpClient& http,
                                                                        const JupiterClient& jupiter,
                                                                        const market::JupToken& token) {
  auto tokens_out = co_await quote_out_amount(http, jupiter, USDT_MINT, token.mint, STAKE_UNITS);
  if (!tokens_out) co_return std::unexpected(std::move(tokens_out.error()));
  // An empty value is a success without a price, kept apart from an error so that the caller does
  // not report the venue as down.
  if (*tokens_out == 0) co_return std::optional<RoundTrip>{};

  // Selling exactly the amount just bought makes the bid and the ask refer to the same quantity of
  // the token.
  auto usdt_back = co_await quote_out_amount(http, jupiter, token.mint, USDT_MINT, *tokens_out);
  if (!usdt_back) co_return std::unexpected(std::move(usdt_back.error()));
  co_return round_trip_prices(*tokens_out, *usdt_back, token.decimals, Clock::now());
}

namespace {

// The poller's own state, owned by its one task.
class Poller {
 public:
  Poller(std::shared_ptr<JupiterClient> jupiter, platform::rt::WatchReceiver<TokenPairs> tokens,
         platform::rt::Sender<FeedEvent> events, JupiterPollTiming timing)
      : jupiter_(std::move(jupiter)),
        tokens_(std::move(tokens)),
        events_(std::move(events)),
        timing_(timing),
        http_(platform::net::HttpClientOptions{}.with_timeout(timing.request_timeout)),
        pause_(timing.first_pause) {}

  bool market_gone() const { return events_.is_closed(); }

  // One tick's work; false once the feed-event channel is closed.
  asio::awaitable<bool> round() {
    // The round works on its own copy, so a list that changes while the requests are awaited does
    // not affect the token in hand.
    const TokenPairs pairs = tokens_.get();
    if (pairs.empty()) co_return true;
    // The turn advances before the budget is asked, so a refused round moves
    // on to the next token instead of retrying this one.
    const auto [symbol, token] = pairs[next_index_ % pairs.size()];
    ++next_index_;
    // A refused reservation is not a failure: the round ends with true, sends nothing and leaves
    // both the status and the pause alone.
    if (!jupiter_->try_reserve(ROUND_REQUESTS, ROUND_HEADROOM)) co_return true;

    auto outcome = co_await round_trip_quote(http_, *jupiter_, token);
    // Starting from the last status means that the two branches that do not set it, no usable
    // quote and a token fault, report no change.
    FeedStatus status = last_status_;
    // The outcome has two layers: the outer test rules out an error, the inner one an empty round
    // trip.
    if (outcome && *outcome) {
      // Only a usable quote resets the pause; an empty result or a token fault between two rate
      // limits leaves the doubled value in place.
      pause_ = timing_.first_pause;
      if (!co_await send_quote(symbol, **outcome)) co_return false;
      status = FeedStatus::Connected;
    } else if (outcome) {
      platform::log::warn(LOG_TARGET, "Jupiter: no usable quote for {}", text_of(symbol));
    } else if (is_token_fault(outcome.error())) {
      platform::log::warn(LOG_TARGET, "Jupiter: {}: {:#}", text_of(symbol), outcome.error().error);
    } else {
      platform::log::warn(LOG_TARGET, "Jupiter quote failed: {:#}", outcome.error().error);
      // An error without a status compares unequal to 429 and so causes no pause. The wait holds
      // up the whole poller, so no other token is quoted meanwhile.
      if (outcome.error().status == TOO_MANY_REQUESTS) co_await pause_for_rate_limit();
      status = FeedStatus::Disconnected;
    }
    co_return co_await report(status);
  }

 private:
  // A null symbol is logged as empty text instead of being dereferenced.
  static std::string_view text_of(const Symbol& symbol) { return symbol ? std::string_view(*symbol) : ""; }

  asio::awaitable<bool> send_quote(const Symbol& symbol, const RoundTrip& prices) {
    FeedEvent quote = QuoteEvent{
        .quote = VenueQuote{.network_ms = std::nullopt,
                            .received = prices.received,
                            .bid = prices.bid,
                            .ask = prices.ask,
                            .venue = Venue::Jupiter},
        .symbol = symbol,
    };
    auto sent = co_await events_.send(std::move(quote));
    co_return sent.has_value();
  }

  // Sleeps for the current pause first and doubles it afterwards, so with the default timing
  // consecutive rate limits wait 15, 30, 60, 120 and then 120 seconds again.
  asio::awaitable<void> pause_for_rate_limit() {
    platform::log::warn(LOG_TARGET, "Jupiter rate limit: pausing {}", platform::text::duration_text(pause_));
    co_await platform::rt::sleep(pause_);
    pause_ = std::min(pause_ * 2, timing_.max_pause);
  }

  // Only a change is reported; the market starts every venue at Connecting.
  asio::awaitable<bool> report(FeedStatus status) {
    if (status == last_status_) co_return true;
    last_status_ = status;
    FeedEvent change = StatusEvent{.status = status, .venue = Venue::Jupiter};
    auto sent = co_await events_.send(std::move(change));
    co_return sent.has_value();
  }

  std::shared_ptr<JupiterClient> jupiter_;
  platform::rt::WatchReceiver<TokenPairs> tokens_;
  platform::rt::Sender<FeedEvent> events_;
  const JupiterPollTiming timing_;
  const HttpClient http_;
  std::chrono::nanoseconds pause_;
  FeedStatus last_status_ = FeedStatus::Connecting;
  // Never reset; the modulo in round maps it onto the current list. With three tokens, index 7
  // picks entry 1, and a list that has become shorter is still indexed within its bounds.
  std::uint64_t next_index_ = 0;
};

}  // namespace

asio::awaitable<void> poll_jupiter_prices(std::shared_ptr<JupiterClient> jupiter,
                                          platform::rt::WatchReceiver<TokenPairs> tokens,
                                          platform::rt::Sender<FeedEvent> events, JupiterPollTiming timing) {
  // Late ticks are delayed, not bunched: a round or a pause that outlasts the
  // period is followed by one tick at once and the schedule moves with it.
  platform::rt::Interval ticker(co_await asio::this_coro::executor, timing.tick.value_or(jupiter->quote_interval()),
                                platform::rt::MissedTick::Delay);
  // The client pointer is moved away here, so the ticker above, which may read quote_interval
  // through it, has to be built first.
  Poller poller(std::move(jupiter), std::move(tokens), std::move(events), timing);
  for (;;) {
    co_await ticker.tick();
    // Rounds that send nothing (no token, a refused budget) would otherwise
    // never notice that the market has stopped, and the task would outlive it.
    if (poller.market_gone()) co_return;
    if (!co_await poller.round()) co_return;
  }
}

}  // namespace tolvane_core::feeds::jupiter
