// The streaming quote feed, written once for every exchange: while at least
// one symbol is followed it keeps one WebSocket connection to the venue open,
// subscribes the instrument of every followed symbol (newly followed ones as
// they come), keeps the connection alive, turns every quote of a subscribed
// instrument into a FeedEvent for its followed symbol, reports its connection
// state, and reconnects with a growing back-off when the connection fails.
//
// The market actor includes this header, so it stays free of Asio beyond the
// awaitable type and of the WebSocket client altogether: the machinery lives
// in feed.cpp behind VenueOps, and the template below only binds a venue's
// items to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/feeds/types.hpp"
#include "core/feeds/venue.hpp"
#include "platform/rt/channel.hpp"
#include "platform/rt/watch.hpp"

namespace tolvane_core::feeds {

inline constexpr std::string_view LOG_TARGET = "tolvane_core::feeds";

// Every wait the loop fixes. Production uses the defaults; tests shorten them.
struct FeedTiming {
  // The wait after the first failed connection; it doubles with each further
  // failure up to max_backoff.
  std::chrono::milliseconds first_backoff{1'000};
  std::chrono::milliseconds max_backoff{30'000};
  // A connection that lasted strictly longer than this was healthy: the
  // back-off starts again from first_backoff.
  std::chrono::milliseconds backoff_reset_after{30'000};
  // A connection on which nothing at all arrives for this long is dead. Time
  // spent waiting for room on the feed-event channel does not count.
  std::chrono::milliseconds read_allowance{15'000};
  // The longest keep-alive period: a venue that keeps the connection alive
  // does so at its own period or this one, whichever is shorter, so that the
  // answers arrive well inside the read allowance even on a quiet market.
  std::chrono::milliseconds keep_alive{KEEP_ALIVE_EVERY};
};

// The error of a connection on which nothing arrived within the allowance:
// "no data for 15s".
std::string no_data_text(std::chrono::milliseconds allowance);

// The system clock as whole milliseconds since the Unix epoch (truncated),
// 0 when the clock reads earlier than the epoch.
std::int64_t unix_now_ms();

// The wait before the next connection attempt.
class Backoff {
 public:
  explicit Backoff(const FeedTiming& timing) : timing_(timing), next_(timing.first_backoff) {}

  // Called once a connection that lasted `lasted` has ended: the wait to
  // sleep now. The one after it is twice as long, up to the cap; a
  // connection longer than the reset threshold starts the sequence again.
  std::chrono::milliseconds after_connection(std::chrono::steady_clock::duration lasted);

 private:
  FeedTiming timing_;
  std::chrono::milliseconds next_;
};

namespace detail {

// One venue's items, type-erased so that the loop is compiled once.
class VenueOps {
 public:
  struct Constants {
    Venue venue = Venue::Binance;
    std::optional<std::chrono::milliseconds> ping_every;
    bool websocket_ping = false;
    std::optional<std::size_t> max_subscriptions;
  };

  explicit VenueOps(Constants constants) : constants_(constants) {}
  VenueOps(const VenueOps&) = delete;
  VenueOps& operator=(const VenueOps&) = delete;
  virtual ~VenueOps() = default;

  [[nodiscard]] const Constants& constants() const { return constants_; }

  [[nodiscard]] virtual std::string url() const = 0;
  [[nodiscard]] virtual std::string instrument(std::string_view symbol) const = 0;
  [[nodiscard]] virtual std::vector<std::string> subscribe(std::span<const std::string> instruments) const = 0;
  [[nodiscard]] virtual std::string ping() const = 0;
  virtual std::optional<ParsedQuote> parse_text(std::string_view text) = 0;
  virtual std::optional<ParsedQuote> parse_binary(std::span<const std::uint8_t> bytes) = 0;
  virtual void reset() = 0;

 private:
  Constants constants_;
};

template <VenueFeed F>
class VenueAdapter final : public VenueOps {
 public:
  explicit VenueAdapter(F feed)
      : VenueOps(Constants{F::VENUE, F::PING_EVERY, F::WEBSOCKET_PING, F::MAX_SUBSCRIPTIONS}), feed_(std::move(feed)) {}

  std::string url() const override { return F::url(); }
  std::string instrument(std::string_view symbol) const override { return feed_.instrument(symbol); }
  std::vector<std::string> subscribe(std::span<const std::string> instruments) const override {
    return feed_.subscribe(instruments);
  }
  std::string ping() const override {
    if constexpr (requires(const F& f) { f.ping(); }) {
      return feed_.ping();
    } else {
      return {};
    }
  }
  std::optional<ParsedQuote> parse_text(std::string_view text) override { return feed_.parse_text(text); }
  std::optional<ParsedQuote> parse_binary(std::span<const std::uint8_t> bytes) override {
    return feed_.parse_binary(bytes);
  }
  void reset() override { feed_.reset(); }

 private:
  F feed_;
};

// The instruments subscribed on one connection and the followed symbol each
// stands for (the very shared text of the followed list).
using Subscriptions = std::unordered_map<std::string, Symbol>;

// Enters every instrument of `symbols` that `subscribed` lacks, in list order,
// and returns the venue's subscribe messages for those (none, without asking
// the venue, when nothing is new).
std::vector<std::string> subscribe_new(const VenueOps& venue, Subscriptions& subscribed,
                                       std::span<const Symbol> symbols);

boost::asio::awaitable<void> run_feed_loop(std::unique_ptr<VenueOps> venue,
                                           platform::rt::WatchReceiver<std::vector<Symbol>> symbols,
                                           platform::rt::Sender<FeedEvent> events, FeedTiming timing);

}  // namespace detail

// The feed task of one venue. It ends only when the followed list is empty
// and its sender is gone, or when the feed-event channel is found closed after
// a connection has ended; a failure never ends it.
template <VenueFeed F>
boost::asio::awaitable<void> run_feed(F feed, platform::rt::WatchReceiver<std::vector<Symbol>> symbols,
                                      platform::rt::Sender<FeedEvent> events, FeedTiming timing = {}) {
  return detail::run_feed_loop(std::make_unique<detail::VenueAdapter<F>>(std::move(feed)), std::move(symbols),
                               std::move(events), timing);
}

}  // namespace tolvane_core::feeds
