/*
 * Builds the shared aggregator client and keeps its request budget as a sliding window of
 * timestamps, one per reserved slot. Creation settles the key first, because both the origin and
 * the default rate depend on it. Callers take slots through `try_reserve` or `acquire`, then
 * prepare a request with `get` or `post`; preparing one takes no slot by itself. Each look at the
 * budget drops expired entries under the mutex before counting.
 */
#include "core/jupiter.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::jupiter {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Paths are appended to the base as they are, so a base ending in "/" would give "//" before a
// path that starts with one.
std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

BudgetClock BudgetClock::steady() {
  return BudgetClock{[] { return std::chrono::steady_clock::now(); },
                     [](std::chrono::nanoseconds wait) { return platform::rt::sleep(wait); }};
}

std::shared_ptr<JupiterClient> JupiterClient::create(std::optional<std::string> api_key,
                                                     std::optional<std::uint32_t> rpm) {
  JupiterOptions options;
  options.api_key = std::move(api_key);
  options.rpm = rpm;
  return create(std::move(options));
}

std::shared_ptr<JupiterClient> JupiterClient::create(JupiterOptions options) {
  std::optional<std::string> key;
  if (options.api_key) {
    std::string trimmed = platform::text::trim_unicode(*options.api_key);
    // A key of only white space leaves `key` empty, which selects the keyless origin and rate
    // below.
    if (!trimmed.empty()) key = std::move(trimmed);
  }
  std::string base =
      options.base_url ? *options.base_url : settings::outside_url(URL_VARIABLE, key ? KEYED_URL : KEYLESS_URL);
  const std::uint32_t rpm = options.rpm ? std::max<std::uint32_t>(*options.rpm, 1) : (key ? KEYED_RPM : KEYLESS_RPM);
  // The constructor is private, so `std::make_shared` could not call it.
  return std::shared_ptr<JupiterClient>(new JupiterClient(std::move(key), strip_trailing_slashes(std::move(base)), rpm,
                                                          options.timing, std::move(options.clock)));
}

JupiterClient::JupiterClient(std::optional<std::string> api_key, std::string base_url, std::uint32_t rpm,
                             JupiterTiming timing, BudgetClock clock)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      rpm_(rpm),
      timing_(timing),
      clock_(std::move(clock)) {}

std::chrono::nanoseconds JupiterClient::quote_interval() const {
  // The test before the subtraction keeps the unsigned value from wrapping at rates below 10. At
  // 60 per minute, 50 are spare, giving 25 rounds and a 2.4 s interval; at 30 it is 6 s. From 12
  // down, the floor of 2 gives one round per window.
  const double spare = rpm_ > 10 ? static_cast<double>(rpm_ - 10) : 0.0;
  const double rounds_per_window = std::max(spare, 2.0) * 0.5;
  const double nanos = static_cast<double>(timing_.window.count()) / rounds_per_window;
  const std::chrono::nanoseconds interval(std::llround(nanos));
  return std::max(interval, timing_.min_quote_interval);
}

std::string JupiterClient::label() const {
  return fmt::format("{} \u00b7 {} req/min", api_key_ ? "API key" : "keyless", rpm_);
}

platform::net::HttpRequest JupiterClient::get(std::string_view path) const {
  auto request = platform::net::HttpRequest::get(base_url_ + std::string(path));
  if (api_key_) request.with_header("x-api-key", *api_key_);
  return request;
}

platform::net::HttpRequest JupiterClient::post(std::string_view path) const {
  auto request = platform::net::HttpRequest::post(base_url_ + std::string(path));
  if (api_key_) request.with_header("x-api-key", *api_key_);
  return request;
}

void JupiterClient::prune(Instant now) {
  while (!recent_requests_.empty()) {
    // Callers read `now` before taking the lock, so another thread may already have stored a later
    // instant; such an entry counts as age zero and stays.
    const auto age = std::max(now - recent_requests_.front(), Instant::duration::zero());
    if (age < timing_.window) break;
    recent_requests_.pop_front();
  }
}

std::chrono::nanoseconds JupiterClient::wait_for_oldest(Instant now) const {
  if (recent_requests_.empty()) return 0ns;
  const auto wait = recent_requests_.front() + timing_.window - now;
  return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(wait), 0ns);
}

bool JupiterClient::try_reserve(std::uint32_t n, std::uint32_t headroom) {
  const Instant now = clock_.now();
  std::lock_guard lock(mutex_);
  prune(now);
  // Summed in 64 bits so that large arguments cannot wrap. At a rate of 60 with 50 entries, n = 2
  // and headroom = 8 just fit; headroom = 9 is refused.
  const std::uint64_t wanted = std::uint64_t{recent_requests_.size()} + n + headroom;
  if (wanted > rpm_) return false;
  recent_requests_.insert(recent_requests_.end(), n, now);
  return true;
}

asio::awaitable<void> JupiterClient::acquire(std::uint32_t n) {
  n = std::min(n, rpm_);
  for (;;) {
    std::chrono::nanoseconds wait{};
    {
      // This block releases the mutex before the `co_await` below, so other callers can use the
      // budget while this one sleeps.
      const Instant now = clock_.now();
      std::lock_guard lock(mutex_);
      prune(now);
      if (std::uint64_t{recent_requests_.size()} + n <= rpm_) {
        recent_requests_.insert(recent_requests_.end(), n, now);
        co_return;
      }
      wait = wait_for_oldest(now);
    }
    co_await clock_.sleep(std::max(wait, timing_.min_wait));
  }
}

std::size_t JupiterClient::requests_in_window() {
  const Instant now = clock_.now();
  std::lock_guard lock(mutex_);
  prune(now);
  return recent_requests_.size();
}

}  // namespace tolvane_core::jupiter
