/*
 * Drives a periodic schedule from one stored deadline. tick() arms the timer with it, waits, and
 * only after an uncancelled wait lets next_after() pick the following deadline from the scheduled
 * instant and the current time. The reset methods just overwrite the deadline; the timer takes it
 * up when tick() is next called.
 */
#include "platform/rt/interval.hpp"

#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace platform::rt {

Interval::Interval(boost::asio::any_io_executor executor, clock::duration period, MissedTick mode,
                   std::optional<clock::time_point> start)
    : timer_(std::move(executor)), period_(period), mode_(mode), deadline_(start.value_or(clock::now())) {
  if (period <= clock::duration::zero()) throw std::invalid_argument("interval period must be positive");
}

boost::asio::awaitable<Interval::clock::time_point> Interval::tick() {
  timer_.expires_at(deadline_);
  co_await timer_.async_wait(boost::asio::use_awaitable);

  // The timer fired but the tick lost a race before this coroutine resumed:
  // leave the schedule alone so that the next call gets this very tick.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  const clock::time_point scheduled = deadline_;
  deadline_ = next_after(scheduled, clock::now());
  co_return scheduled;
}

Interval::clock::time_point Interval::next_after(clock::time_point scheduled, clock::time_point now) const {
  if (now <= scheduled + kLateTolerance) return scheduled + period_;
  switch (mode_) {
    case MissedTick::Burst:
      return scheduled + period_;
    case MissedTick::Delay:
      return now + period_;
    case MissedTick::Skip:
      // The remainder is how far now lies past the last grid point. With a period of 100 ms,
      // scheduled at 0 and now at 250, this gives 250 + 100 - 50 = 300; the ticks at 100 and 200
      // are dropped.
      return now + period_ - (now - scheduled) % period_;
  }
  return scheduled + period_;
}

void Interval::reset() { deadline_ = clock::now() + period_; }

void Interval::reset_at(clock::time_point when) { deadline_ = when; }

}  // namespace platform::rt
