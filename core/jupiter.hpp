// The one client of the Solana aggregator in a process: its optional API key,
// the base address that follows from the key, request preparation, and the
// requests-per-minute budget that the token search, the price poller and the
// swap code all draw from.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/net/http.hpp"

namespace tolvane_core::jupiter {

using Instant = std::chrono::steady_clock::time_point;

// The aggregator's two origins. Keyless callers are served by the free host,
// keyed callers by the one that checks "x-api-key"; paths are appended to
// them directly.
inline constexpr std::string_view KEYLESS_URL = "https://lite-api.jup.ag";
inline constexpr std::string_view KEYED_URL = "https://api.jup.ag";
// When set, replaces both origins: a fake or a mirror serves either mode.
inline constexpr const char* URL_VARIABLE = "TOLVANE_JUPITER_URL";

inline constexpr std::uint32_t KEYLESS_RPM = 30;
inline constexpr std::uint32_t KEYED_RPM = 60;

struct JupiterTiming {
  // The sliding window the budget counts requests over; the rate is per this.
  std::chrono::nanoseconds window = std::chrono::seconds(60);
  // The shortest sleep of a waiting acquire, so that a wait that is nearly
  // over does not spin.
  std::chrono::nanoseconds min_wait = std::chrono::milliseconds(10);
  // The price poller never ticks faster than this, whatever the rate.
  std::chrono::nanoseconds min_quote_interval = std::chrono::seconds(1);
};

// The budget's view of time: an instant and a way to wait. Tests pass a clock
// they move themselves, so that a minute's window runs in no time at all.
struct BudgetClock {
  std::function<Instant()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;

  // The monotonic clock and a timer on the awaiting coroutine's executor.
  static BudgetClock steady();
};

struct JupiterOptions {
  std::optional<std::string> api_key;
  std::optional<std::uint32_t> rpm;
  // Replaces the origin; none: TOLVANE_JUPITER_URL when set, else the
  // compiled origin of the key mode.
  std::optional<std::string> base_url;
  JupiterTiming timing{};
  BudgetClock clock = BudgetClock::steady();
};

class JupiterClient {
 public:
  // The key is trimmed of white space and counts as absent when nothing is
  // left; the rate is the given one (0 becomes 1), else 30 keyless and 60
  // keyed. Cannot fail.
  static std::shared_ptr<JupiterClient> create(std::optional<std::string> api_key, std::optional<std::uint32_t> rpm);
  static std::shared_ptr<JupiterClient> create(JupiterOptions options);

  JupiterClient(const JupiterClient&) = delete;
  JupiterClient& operator=(const JupiterClient&) = delete;

  const std::optional<std::string>& api_key() const { return api_key_; }
  const std::string& base_url() const { return base_url_; }
  std::uint32_t rpm() const { return rpm_; }

  // The price poller's tick period: each round costs two requests and ten a
  // minute stay free for searches and trades.
  std::chrono::nanoseconds quote_interval() const;

  // "keyless · 30 req/min", "API key · 60 req/min".
  std::string label() const;

  // Prepared requests: the base address followed by the path, and the key
  // header when keyed. No time-out and no body: the caller adds its query or
  // JSON and sends it with its own HTTP client, whose settings apply.
  platform::net::HttpRequest get(std::string_view path) const;
  platform::net::HttpRequest post(std::string_view path) const;

  // Takes n slots when n + headroom of the window are free; never waits.
  bool try_reserve(std::uint32_t n, std::uint32_t headroom);

  // Completes once n slots are taken, sleeping until the oldest entry leaves
  // the window as often as needed. Waiters are not queued: whichever re-checks
  // first after its own sleep takes the room. An n above the rate could never
  // fit and is taken as the whole rate.
  boost::asio::awaitable<void> acquire(std::uint32_t n);

  // The entries still in the window at the clock's current instant.
  std::size_t requests_in_window();

 private:
  JupiterClient(std::optional<std::string> api_key, std::string base_url, std::uint32_t rpm, JupiterTiming timing,
                BudgetClock clock);

  // Under the lock: drops the entries whose age is the window or more.
  void prune(Instant now);
  // Under the lock: how long until the oldest entry leaves the window.
  std::chrono::nanoseconds wait_for_oldest(Instant now) const;

  const std::optional<std::string> api_key_;
  const std::string base_url_;
  const std::uint32_t rpm_;
  const JupiterTiming timing_;
  const BudgetClock clock_;

  std::mutex mutex_;
  std::deque<Instant> recent_requests_;  // guarded by mutex_; oldest first
};

}  // namespace tolvane_core::jupiter
