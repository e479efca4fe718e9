/*
 * Races an awaitable against a steady timer. The race returns normally both when the body
 * completes and when time runs out, so timeout() wraps the operation in a body that sets a flag as
 * its last step, and reads the flag afterwards.
 */
#include "platform/rt/timeout.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/rt/runtime.hpp"

namespace platform::rt {

namespace detail {

boost::asio::awaitable<void> race_timer(std::chrono::steady_clock::duration limit, boost::asio::awaitable<void> body) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, limit);
  // wait_for_one, not the awaitable operators' wait_for_one_success: a body
  // that fails must end the race at once instead of waiting out the timer.
  auto group = boost::asio::experimental::make_parallel_group(
      boost::asio::co_spawn(executor, std::move(body), boost::asio::deferred),
      timer.async_wait(boost::asio::deferred));
  auto [order, error, timer_ec] =
      co_await group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)timer_ec;
  if (!error) co_return;
  // order[0] is the index of whichever ended first: 0 for the body, 1 for the timer. An abort is
  // swallowed only after the timer won; an abort the body ended with first is rethrown.
  if (order[0] == 0 || !is_operation_aborted(error)) std::rethrow_exception(error);
}

}  // namespace detail

boost::asio::awaitable<bool> timeout(std::chrono::steady_clock::duration limit, boost::asio::awaitable<void> op) {
  bool done = false;
  auto body = [](boost::asio::awaitable<void> inner, bool& finished) -> boost::asio::awaitable<void> {
    co_await std::move(inner);
    finished = true;
  };
  auto raced = detail::race_timer(limit, body(std::move(op), done));
  co_await std::move(raced);
  // Still true if the timer fired first but the operation ran to its end regardless.
  co_return done;
}

}  // namespace platform::rt
