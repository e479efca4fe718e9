/*
 * Exercises timers, time-outs, spawned tasks, blocking jobs and the worker runtime. The earlier
 * tests run coroutines on a plain io_context driven by the test's own thread, so their local state
 * needs no lock unless a job on another thread touches it. The Runtime tests use real worker
 * threads and share state through atomics or a mutex, reading it after join() or after polling a
 * flag. Elapsed-time bounds sit far below the delay that must not be waited out, which keeps them
 * meaningful on a slow machine.
 */
#include "platform/rt/runtime.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "platform/rt/blocking.hpp"
#include "platform/rt/channel.hpp"
#include "platform/rt/timeout.hpp"
#include "tests/platform/rt/drive.hpp"

namespace platform::rt {
namespace {

using namespace std::chrono_literals;
using rt_test::drive;
using clock = std::chrono::steady_clock;

boost::asio::awaitable<int> after(clock::duration delay, int value) {
  co_await sleep(delay);
  co_return value;
}

boost::asio::awaitable<int> failing_after(clock::duration delay) {
  co_await sleep(delay);
  throw std::runtime_error("broken");
}

TEST(Sleep, WaitsAtLeastTheDuration) {
  boost::asio::io_context context;
  const auto start = clock::now();
  drive(context, sleep(30ms));
  EXPECT_GE(clock::now() - start, 30ms);
  const auto until = clock::now() + 20ms;
  drive(context, sleep_until(until));
  EXPECT_GE(clock::now(), until);
}

TEST(Timeout, ValueOrNothing) {
  struct Case {
    const char* name;
    clock::duration work;
    clock::duration limit;
    std::optional<int> expected;
  };
  // Work of 5ms under a 5s limit yields 7, while work of 5s under a 20ms limit yields nullopt. The
  // 2s bound below is shorter than either 5s side, so waiting for the loser would fail both cases.
  const Case cases[] = {
      {"in time", 5ms, 5s, 7},
      {"too slow", 5s, 20ms, std::nullopt},
  };
  boost::asio::io_context context;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = clock::now();
    EXPECT_EQ(drive(context, timeout(c.limit, after(c.work, 7))), c.expected);
    EXPECT_LT(clock::now() - start, 2s) << "the loser is cancelled, not waited for";
  }
}

TEST(Timeout, AnExceptionEndsTheRaceAtOnce) {
  boost::asio::io_context context;
  const auto start = clock::now();
  // The throw comes after about 5ms against a limit of 10s, so finishing within 5s shows that the
  // exception did not wait for the timer.
  EXPECT_THROW(drive(context, timeout(10s, failing_after(5ms))), std::runtime_error);
  EXPECT_LT(clock::now() - start, 5s);
}

TEST(Timeout, VoidOperations) {
  boost::asio::io_context context;
  EXPECT_TRUE(drive(context, timeout(5s, sleep(5ms))));
  EXPECT_FALSE(drive(context, timeout(5ms, sleep(5s))));
}

TEST(Spawn, AnExceptionGoesToTheHandler) {
  boost::asio::io_context context;
  std::string reported;
  spawn(context.get_executor(), []() -> boost::asio::awaitable<void> {
    co_await sleep(1ms);
    throw std::runtime_error("task broke");
  }(), [&](std::string_view what) { reported = what; });
  bool ran = false;
  // State goes in as a parameter, not a capture: the coroutine frame keeps its parameters, but the
  // closure is a temporary that is gone by the time the context runs the body.
  spawn(context.get_executor(), [](bool& out) -> boost::asio::awaitable<void> {
    out = true;
    co_return;
  }(ran), [&](std::string_view what) { ADD_FAILURE() << what; });
  // run() returns once no work is left, so both tasks have ended before the checks read what they
  // wrote.
  context.run();
  EXPECT_EQ(reported, "task broke");
  EXPECT_TRUE(ran);
}

TEST(TaskEnding, TheTextAndWhetherItWasACancellation) {
  const std::exception_ptr aborted =
      std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  // This is a system_error as well, so only the error code can tell it from the cancellation
  // above.
  const std::exception_ptr timed_out =
      std::make_exception_ptr(boost::system::system_error(boost::asio::error::timed_out));
  const std::exception_ptr broken = std::make_exception_ptr(std::runtime_error("broken"));
  // An int does not derive from std::exception, so there is no what() to take a text from.
  const std::exception_ptr not_standard = std::make_exception_ptr(42);

  EXPECT_EQ(exception_text(broken), "broken");
  EXPECT_EQ(exception_text(not_standard), "unknown exception");
  EXPECT_TRUE(is_operation_aborted(aborted));
  EXPECT_FALSE(is_operation_aborted(timed_out));
  EXPECT_FALSE(is_operation_aborted(broken));
  EXPECT_FALSE(is_operation_aborted(not_standard));
}

TEST(SpawnBlocking, RunsOffTheContextAndResumesOnIt) {
  boost::asio::io_context context;
  const auto caller = std::this_thread::get_id();
  auto result = drive(context, [](std::thread::id caller_id, boost::asio::io_context& home) -> boost::asio::awaitable<std::string> {
    auto value = co_await spawn_blocking([caller_id] {
      EXPECT_NE(std::this_thread::get_id(), caller_id);
      std::this_thread::sleep_for(10ms);
      return std::string("done");
    });
    // The job ran on another thread, but the code after co_await must be back on the context's
    // thread, as it would be without the job.
    EXPECT_TRUE(home.get_executor().running_in_this_thread());
    co_await spawn_blocking([] {});
    co_return value;
  }(caller, context));
  EXPECT_EQ(result, "done");
}

TEST(SpawnBlocking, AnExceptionReachesTheAwaiter) {
  boost::asio::io_context context;
  EXPECT_THROW(drive(context, spawn_blocking([]() -> int { throw std::logic_error("no"); })), std::logic_error);
}

// The first job spins until the second task sets the flag. If blocking jobs took turns on a single
// thread, the quick one would never start and quick_done would still be false when the 10s run
// out.
TEST(SpawnBlocking, ALongJobDoesNotHoldUpOthers) {
  boost::asio::io_context context;
  std::atomic<bool> release = false;
  bool quick_done = false;
  spawn(context.get_executor(), [](std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
    co_await spawn_blocking([&flag] {
      while (!flag) std::this_thread::sleep_for(1ms);
    });
  }(release));
  spawn(context.get_executor(), [](bool& out, std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
    co_await spawn_blocking([] { return 1; });
    out = true;
    flag = true;
  }(quick_done, release));
  context.run_for(10s);
  EXPECT_TRUE(quick_done);
}

TEST(SpawnBlocking, ATimeoutResumesTheCallerEarly) {
  boost::asio::io_context context;
  // The job blocks until the caller is back: the time-out cannot have waited
  // for it, however slowly the machine runs.
  std::promise<void> release;
  // The job holds its own copy of the shared future, so it can go on waiting after the coroutine
  // that started it has been given up.
  std::shared_future<void> released = release.get_future().share();
  auto result = drive(context, timeout(20ms, spawn_blocking([released] {
    released.wait();
    return 1;
  })));
  EXPECT_EQ(result, std::nullopt);
  // Only now may the job end; releasing it before drive() returned would let a time-out that waits
  // for the job pass unnoticed.
  release.set_value();
}

TEST(Runtime, TwoWorkersRunTasksInParallel) {
  Runtime runtime(2, "rt-test");
  EXPECT_EQ(runtime.workers(), 2u);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> inside = 0;
  std::atomic<int> overlap = 0;
  for (int i = 0; i < 2; ++i) {
    spawn(runtime.executor(), [](std::mutex& m, std::set<std::thread::id>& ids, std::atomic<int>& in,
                                 std::atomic<int>& both) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
      }
      // Each task blocks its worker until the other one is in too.
      ++in;
      // The deadline keeps a lack of parallelism from hanging the test. With one worker, the first
      // task would give up at in == 1 and the second would then see 2, leaving overlap at 1
      // instead of 2.
      const auto deadline = clock::now() + 5s;
      while (in < 2 && clock::now() < deadline) std::this_thread::sleep_for(1ms);
      if (in == 2) ++both;
      co_return;
    }(mutex, threads, inside, overlap));
  }
  // join() lets both tasks finish, so the set can be read below without the mutex.
  runtime.join();
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(overlap, 2);
}

TEST(Runtime, StopEndsTheWorkersWithTasksPending) {
  Runtime runtime(1);
  std::atomic<bool> started = false;
  spawn(runtime.executor(), [](std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
    flag = true;
    // Far longer than the test may take: if stop() let pending tasks run out, the join() below
    // would block for an hour.
    co_await sleep(1h);
  }(started));
  while (!started) std::this_thread::sleep_for(1ms);
  const auto start = clock::now();
  runtime.stop();
  runtime.join();
  EXPECT_LT(clock::now() - start, 5s);

  // And it can be started again.
  runtime.start();
  std::atomic<bool> ran = false;
  spawn(runtime.executor(), [](std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
    flag = true;
    co_return;
  }(ran));
  const auto deadline = clock::now() + 5s;
  while (!ran && clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

TEST(Runtime, ATaskStaysOnTheWorkerItStartedOn) {
  Runtime runtime(2, "rt-test");
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::atomic<int> done = 0;
  spawn(runtime.executor(), [](std::mutex& m, std::set<std::thread::id>& ids, std::atomic<int>& d)
                                -> boost::asio::awaitable<void> {
    // Each sleep suspends the task and gives it a chance to resume elsewhere. The set collects the
    // thread of all 50 rounds, so a single move to the other worker would make its size 2.
    for (int i = 0; i < 50; ++i) {
      {
        std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
      }
      co_await sleep(1ms);
    }
    ++d;
  }(mutex, seen, done));
  runtime.join();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(seen.size(), 1u);
}

// Two tasks on two workers, each waiting on a channel whose sender the other
// holds: destroying the runtime destroys one while the other is still
// queued, and the dropped sender wakes a receiver on the other worker.
TEST(Runtime, DestroyedWithTasksThatHoldEachOthersChannelEnds) {
  // Which worker gets ahead during destruction depends on timing, so the scenario is repeated with
  // a new runtime each round.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> waiting = 0;
    {
      Runtime runtime(2, "rt-test");
      auto [a_tx, a_rx] = channel<int>(1);
      auto [b_tx, b_rx] = channel<int>(1);
      // Both channel ends are parameters, so they live in the coroutine frame and are dropped when
      // that frame is destroyed. Nothing is ever sent, so a task can leave recv() only through the
      // teardown.
      auto task = [](Receiver<int> rx, Sender<int> keep, std::atomic<int>& w) -> boost::asio::awaitable<void> {
        ++w;
        (void)co_await rx.recv();
        (void)keep;
      };
      // The ends are crossed: the first task receives on a and holds the sender of b, the second
      // receives on b and holds the sender of a.
      spawn(runtime.executor(), task(std::move(a_rx), std::move(b_tx), waiting));
      spawn(runtime.executor(), task(std::move(b_rx), std::move(a_tx), waiting));
      const auto deadline = clock::now() + 5s;
      while (waiting < 2 && clock::now() < deadline) std::this_thread::sleep_for(1ms);
      // Both tasks must have started before the block ends, since leaving it destroys the runtime,
      // which is the step under test.
      ASSERT_EQ(waiting, 2);
    }
  }
}

}  // namespace
}  // namespace platform::rt
