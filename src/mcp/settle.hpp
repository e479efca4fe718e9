// The bounded wait every waiting tool shares: the latest value of a
// latest-value channel once it meets a condition, or whatever it is when the
// time is up. Driven by the channel's change notification, so the condition
// is tested once per published value, each time on a fresh copy.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/rt/runtime.hpp"
#include "platform/rt/timeout.hpp"
#include "platform/rt/watch.hpp"

namespace tolvane::mcp {

template <class T, class Condition>
boost::asio::awaitable<T> settle_snapshot(const platform::rt::WatchReceiver<T>& receiver,
                                          std::chrono::nanoseconds limit, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A receiver of its own, so that what this wait marks as seen stays here.
  platform::rt::WatchReceiver<T> own = receiver;
  for (;;) {
    {
      T copy = own.get_and_update();
      if (condition(copy) || std::chrono::steady_clock::now() >= deadline) co_return copy;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    auto wait = platform::rt::timeout(left, own.changed());
    auto changed = co_await std::move(wait);
    if (changed && !changed->has_value()) {
      // The sender is gone: nothing newer can come, so the wait runs out.
      co_await platform::rt::sleep_until(deadline);
    }
  }
}

}  // namespace tolvane::mcp
