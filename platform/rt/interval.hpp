// Periodic timer. The first tick completes at once, or at `start` when one is
// given; each tick yields the instant it was scheduled for. What happens
// after a late tick is the MissedTick mode.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform::rt {

enum class MissedTick {
  // Missed ticks fire back to back until the schedule has caught up; the
  // schedule stays on the grid set at the start.
  Burst,
  // The late tick fires at once and the next one comes a full period after
  // it: the grid moves.
  Delay,
  // The late tick fires at once and the missed ones are dropped; the next
  // one is the next point of the original grid.
  Skip,
};

class Interval {
 public:
  using clock = std::chrono::steady_clock;

  // A tick up to this much behind schedule counts as on time, so that
  // ordinary wake-up latency never moves a Delay or Skip schedule.
  static constexpr clock::duration kLateTolerance = std::chrono::milliseconds(5);

  // `period` must be positive.
  Interval(boost::asio::any_io_executor executor, clock::duration period, MissedTick mode = MissedTick::Burst,
           std::optional<clock::time_point> start = std::nullopt);

  // Waits for the next tick and returns the instant it was scheduled for.
  // Cancellable: a cancelled tick is not consumed, the next call waits for
  // the same instant. One task at a time may tick an Interval.
  boost::asio::awaitable<clock::time_point> tick();

  // The next tick comes one period from now.
  void reset();
  // The next tick comes at `when`; the grid continues from there.
  void reset_at(clock::time_point when);

  [[nodiscard]] clock::time_point deadline() const { return deadline_; }
  [[nodiscard]] clock::duration period() const { return period_; }
  [[nodiscard]] MissedTick missed_tick() const { return mode_; }
  void set_missed_tick(MissedTick mode) { mode_ = mode; }

 private:
  [[nodiscard]] clock::time_point next_after(clock::time_point scheduled, clock::time_point now) const;

  boost::asio::steady_timer timer_;
  clock::duration period_;
  MissedTick mode_;
  clock::time_point deadline_;
};

}  // namespace platform::rt
