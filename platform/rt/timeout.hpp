// Bounding the time an awaitable may take.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace platform::rt {

namespace detail {

// Runs `body` against a timer of `limit`; whichever ends first cancels the
// other, and both have ended on return. An exception of `body` is rethrown,
// except the operation_aborted of a body cancelled by the timer.
boost::asio::awaitable<void> race_timer(std::chrono::steady_clock::duration limit, boost::asio::awaitable<void> body);

}  // namespace detail

// The result of `op`, or nothing when `limit` passed first (`op` is then
// cancelled). A result that `op` produced although the time ran out is still
// returned, so an operation that cannot be cancelled loses nothing. `op` must
// honour cancellation, as Asio's operations and this library's channels do.
template <class T>
boost::asio::awaitable<std::optional<T>> timeout(std::chrono::steady_clock::duration limit,
                                                 boost::asio::awaitable<T> op) {
  std::optional<T> out;
  auto body = [](boost::asio::awaitable<T> inner, std::optional<T>& into) -> boost::asio::awaitable<void> {
    T value = co_await std::move(inner);
    into.emplace(std::move(value));
  };
  auto raced = detail::race_timer(limit, body(std::move(op), out));
  co_await std::move(raced);
  co_return out;
}

// True when `op` completed, false when `limit` passed first.
boost::asio::awaitable<bool> timeout(std::chrono::steady_clock::duration limit, boost::asio::awaitable<void> op);

}  // namespace platform::rt
