#include "platform/rt/interval.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/rt/runtime.hpp"
#include "platform/rt/timeout.hpp"
#include "tests/platform/rt/drive.hpp"

namespace platform::rt {
namespace {

using namespace std::chrono_literals;
using rt_test::drive;
using clock = std::chrono::steady_clock;

constexpr auto kPeriod = 50ms;

TEST(Interval, FirstTickAtOnceThenOnePeriodApart) {
  boost::asio::io_context context;
  const auto start = clock::now();
  Interval interval(context.get_executor(), kPeriod);
  auto first = drive(context, interval.tick());
  EXPECT_LT(clock::now() - start, kPeriod) << "the first tick does not wait";
  auto second = drive(context, interval.tick());
  EXPECT_EQ(second - first, kPeriod) << "a tick yields the instant it was scheduled for";
  EXPECT_GE(clock::now(), second);
}

TEST(Interval, AStartInstantDelaysTheFirstTick) {
  boost::asio::io_context context;
  const auto start = clock::now() + 2 * kPeriod;
  Interval interval(context.get_executor(), kPeriod, MissedTick::Burst, start);
  EXPECT_EQ(drive(context, interval.tick()), start);
  EXPECT_GE(clock::now(), start);
  EXPECT_EQ(drive(context, interval.tick()), start + kPeriod);
}

// The handler of the first tick stalls for three and a half periods; what
// the following ticks do depends on the mode.
TEST(Interval, MissedTicksAfterAStall) {
  struct Case {
    MissedTick mode;
    const char* name;
  };
  for (const Case c : {Case{MissedTick::Burst, "Burst"}, Case{MissedTick::Delay, "Delay"},
                       Case{MissedTick::Skip, "Skip"}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context context;
    Interval interval(context.get_executor(), kPeriod, c.mode);
    const auto t0 = drive(context, interval.tick());
    std::this_thread::sleep_for(3 * kPeriod + kPeriod / 2);
    const auto stall_end = clock::now();

    std::vector<clock::time_point> scheduled;
    std::vector<clock::time_point> fired;
    for (int i = 0; i < 4; ++i) {
      scheduled.push_back(drive(context, interval.tick()));
      fired.push_back(clock::now());
    }
    // In every mode the late tick comes at once and is the missed one.
    EXPECT_EQ(scheduled[0], t0 + kPeriod);
    EXPECT_LT(fired[0] - stall_end, kPeriod);

    switch (c.mode) {
      case MissedTick::Burst:
        // The missed ticks follow back to back, then the grid goes on.
        EXPECT_EQ(scheduled[1], t0 + 2 * kPeriod);
        EXPECT_EQ(scheduled[2], t0 + 3 * kPeriod);
        EXPECT_LT(fired[2] - fired[0], kPeriod) << "caught up without waiting";
        EXPECT_EQ(scheduled[3], t0 + 4 * kPeriod);
        break;
      case MissedTick::Delay:
        // A full period after the late tick: nothing is caught up. A tick
        // that is late again under load moves the grid again, so only
        // lower bounds hold.
        EXPECT_GT(scheduled[1], stall_end);
        for (std::size_t i = 1; i + 1 < scheduled.size(); ++i) {
          EXPECT_GE(scheduled[i + 1] - scheduled[i], kPeriod);
        }
        break;
      case MissedTick::Skip:
        // The next point of the original grid after the late tick.
        EXPECT_GT(scheduled[1], stall_end);
        EXPECT_LE(scheduled[1] - fired[0], kPeriod);
        for (std::size_t i = 1; i < scheduled.size(); ++i) {
          EXPECT_EQ((scheduled[i] - t0) % kPeriod, clock::duration::zero());
          if (i + 1 < scheduled.size()) {
            EXPECT_GT(scheduled[i + 1], scheduled[i]);
          }
        }
        break;
    }
    for (std::size_t i = 1; i < fired.size(); ++i) {
      EXPECT_GE(fired[i], scheduled[i]);
    }
  }
}

TEST(Interval, ResetMovesTheNextTickOnePeriodFromNow) {
  boost::asio::io_context context;
  Interval interval(context.get_executor(), kPeriod);
  drive(context, interval.tick());
  std::this_thread::sleep_for(kPeriod / 2);
  const auto before = clock::now();
  interval.reset();
  const auto next = drive(context, interval.tick());
  EXPECT_GE(next, before + kPeriod);
  EXPECT_GE(clock::now(), next);
}

TEST(Interval, ACancelledTickIsNotConsumed) {
  boost::asio::io_context context;
  Interval interval(context.get_executor(), 5 * kPeriod);
  const auto first = drive(context, interval.tick());
  EXPECT_EQ(drive(context, timeout(kPeriod / 4, interval.tick())), std::nullopt);
  EXPECT_EQ(interval.deadline(), first + 5 * kPeriod);
  EXPECT_EQ(drive(context, interval.tick()), first + 5 * kPeriod);
}

TEST(Interval, APeriodMustBePositive) {
  boost::asio::io_context context;
  EXPECT_THROW(Interval(context.get_executor(), 0ms), std::invalid_argument);
}

}  // namespace
}  // namespace platform::rt
