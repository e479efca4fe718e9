/*
 * Covers a channel that keeps just the latest value along with a version that grows with each
 * send. A receiver remembers the version it has seen; has_changed() and changed() compare the two,
 * and get_and_update() or a completed changed() moves the seen one forward, while get() leaves it
 * alone. Closure is tested from both ends: dropping the sender ends the receivers once they have
 * taken an unseen last value, and dropping the last receiver completes closed(). Most waits run on
 * a context driven by the test's thread, with a second thread sending where crossing threads
 * matters.
 */
#include "platform/rt/watch.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/rt/runtime.hpp"
#include "platform/rt/timeout.hpp"
#include "tests/platform/rt/drive.hpp"

namespace platform::rt {
namespace {

using namespace std::chrono_literals;
using rt_test::drive;

TEST(Watch, ReplaceAndCopyOutTrackTheSeenVersion) {
  auto [tx, rx] = watch_channel<std::string>("first");
  EXPECT_EQ(rx.get(), "first");
  EXPECT_EQ(rx.version(), 0u);
  EXPECT_EQ(rx.has_changed(), false);

  ASSERT_TRUE(tx.send("second"));
  ASSERT_TRUE(tx.send("third"));
  EXPECT_EQ(tx.borrow(), "third");
  // Versions start at 0 and two sends make 2, although "second" was replaced before anyone read
  // it.
  EXPECT_EQ(rx.version(), 2u);
  EXPECT_EQ(rx.has_changed(), true);
  EXPECT_EQ(rx.get(), "third");
  EXPECT_EQ(rx.has_changed(), true) << "get() marks nothing seen";

  EXPECT_EQ(rx.get_and_update(), "third");
  EXPECT_EQ(rx.seen_version(), 2u);
  EXPECT_EQ(rx.has_changed(), false);
}

TEST(Watch, ACopiedReceiverStartsFromTheSameSeenVersionAndCounts) {
  auto [tx, rx] = watch_channel(0);
  ASSERT_TRUE(tx.send(1));
  {
    // The copy is taken while value 1 is still unseen, so it starts with a change pending; the
    // copy made after get_and_update() starts with none.
    WatchReceiver<int> copy = rx;
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(copy.has_changed(), true);
    EXPECT_EQ(rx.get_and_update(), 1);
    EXPECT_EQ(copy.has_changed(), true) << "each receiver keeps its own seen version";
    WatchReceiver<int> later = rx;
    EXPECT_EQ(later.has_changed(), false);
    EXPECT_EQ(tx.receiver_count(), 3u);
    WatchReceiver<int> moved = std::move(later);
    EXPECT_EQ(tx.receiver_count(), 3u);
    auto fresh = tx.subscribe();
    EXPECT_EQ(fresh.has_changed(), false);
    // The four are rx, copy, moved and fresh. The moved-from receiver no longer counts, and
    // leaving the block brings the number back to one.
    EXPECT_EQ(tx.receiver_count(), 4u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Watch, ChangedWakesEveryWaitingReceiverAndMarksSeen) {
  boost::asio::io_context context;
  auto [tx, rx] = watch_channel(0);
  // Three copies with the same seen version but independent from here on. The vectors never grow
  // afterwards, so the references handed to the tasks stay valid.
  std::vector<WatchReceiver<int>> receivers(3, rx);
  std::atomic<int> woken = 0;
  std::vector<int> values(3, -1);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    spawn(context.get_executor(), [](WatchReceiver<int>& r, int& out, std::atomic<int>& count) -> boost::asio::awaitable<void> {
      auto changed = co_await r.changed();
      EXPECT_TRUE(changed);
      out = r.get();
      EXPECT_EQ(r.has_changed(), false);
      ++count;
    }(receivers[i], values[i], woken));
  }
  std::thread sender([&tx = tx] {
    // Gives the receivers time to start waiting, so that the send has to wake them instead of
    // being found already there.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tx.send(7));
  });
  context.run_for(5s);
  sender.join();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(values, (std::vector<int>{7, 7, 7}));
}

TEST(Watch, ChangedCompletesAtOnceForAnUnseenValue) {
  boost::asio::io_context context;
  auto [tx, rx] = watch_channel(0);
  ASSERT_TRUE(tx.send(1));
  EXPECT_TRUE(drive(context, rx.changed()));
  // The first changed() marked version 1 as seen, so this one has nothing to report and runs into
  // the 20ms limit.
  auto again = drive(context, timeout(20ms, rx.changed()));
  EXPECT_FALSE(again.has_value()) << "nothing newer than the seen version";
}

TEST(Watch, ACancelledChangedMarksNothingSeen) {
  boost::asio::io_context context;
  auto [tx, rx] = watch_channel(0);
  // The outer optional is empty when the time-out wins; when changed() finishes, it holds the
  // Result, which is why both layers are checked further down.
  EXPECT_FALSE(drive(context, timeout(10ms, rx.changed())).has_value());
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.has_changed(), true);
  auto changed = drive(context, timeout(1s, rx.changed()));
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(rx.get(), 5);
}

// The other branch of a race replaces the value (waking changed()) and wins
// before changed() has run again: nothing is marked seen.
TEST(Watch, AWokenChangedThatLosesTheRaceMarksNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context context;
  auto [tx, rx] = watch_channel(0);
  auto winner = [](WatchSender<int>& s) -> boost::asio::awaitable<void> {
    // Going through the queue once lets changed(), the left operand, begin waiting before the
    // value is sent.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    EXPECT_TRUE(s.send(1));
  };
  auto index = drive(context, [](WatchReceiver<int>& r, boost::asio::awaitable<void> other) -> boost::asio::awaitable<std::size_t> {
    auto result = co_await (r.changed() || std::move(other));
    co_return result.index();
  }(rx, winner(tx)));
  // Index 1 is the right operand, the sending branch. The value it sent must still be reported as
  // new, or the receiver would miss it for good.
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(rx.has_changed(), true);
}

TEST(Watch, DroppingTheSenderClosesTheReceivers) {
  boost::asio::io_context context;
  auto [tx, rx] = watch_channel(0);
  auto waiting = rx;

  // A waiting receiver and one that finds the sender already gone; an unseen
  // last value is still delivered before the closure.
  std::optional<Result<void>> waited;
  spawn(context.get_executor(), [](WatchReceiver<int>& r, std::optional<Result<void>>& out) -> boost::asio::awaitable<void> {
    out = co_await r.changed();
  }(waiting, waited));
  context.run_for(10ms);
  EXPECT_FALSE(waited.has_value());

  ASSERT_TRUE(tx.send(9));
  // Moving the sender does not close the channel; the closure comes when the last object it was
  // moved into is destroyed at the end of the next block.
  auto gone = std::move(tx);
  { auto dropped = std::move(gone); }
  context.run_for(1s);
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(*waited) << "the value sent before the drop wakes it first";

  EXPECT_TRUE(rx.is_closed());
  // has_changed() reports the closure even though 9 is unseen, whereas changed() below first
  // succeeds for that value and fails only on the second call.
  ASSERT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.has_changed().error().message, "channel closed");
  EXPECT_TRUE(drive(context, rx.changed())) << "the unseen last value still counts";
  EXPECT_EQ(rx.get(), 9);
  auto closed = drive(context, rx.changed());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "channel closed");
  // This receiver already took 9 in its spawned task, so its next wait goes straight to the
  // closure.
  auto closed_wait = drive(context, waiting.changed());
  ASSERT_FALSE(closed_wait);
  EXPECT_EQ(fmt::format("{}", closed_wait.error()), "channel closed");
}

TEST(Watch, DroppingTheLastReceiverClosesTheSender) {
  boost::asio::io_context context;
  auto [tx, rx] = watch_channel(std::string("a"));
  // Two receivers exist now, so closed() must stay pending when the count drops from 2 to 1 and
  // complete when it reaches 0.
  auto second = rx;
  bool closed = false;
  spawn(context.get_executor(), [](WatchSender<std::string>& s, bool& out) -> boost::asio::awaitable<void> {
    co_await s.closed();
    out = true;
  }(tx, closed));
  context.run_for(10ms);
  EXPECT_FALSE(closed);

  { auto dropped = std::move(rx); }
  context.run_for(10ms);
  EXPECT_FALSE(closed) << "one receiver is left";
  EXPECT_EQ(tx.receiver_count(), 1u);

  { auto dropped = std::move(second); }
  context.run_for(1s);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.receiver_count(), 0u);

  auto sent = tx.send("b");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "channel closed");
  EXPECT_EQ(tx.borrow(), "b") << "the value is replaced even with no receiver";
  // With no receiver left, closed() has to complete without waiting for a further event; otherwise
  // drive() would throw.
  drive(context, tx.closed());
}

TEST(Watch, AReaderOnAnotherThreadSeesVersionsInOrder) {
  auto [tx, rx] = watch_channel(std::vector<int>{});
  constexpr int kSends = 500;
  std::thread sender([&tx = tx] {
    for (int i = 1; i <= kSends; ++i) {
      // All 64 elements carry the send's number, so a copy mixing two sends would show as a front
      // that differs from the back.
      ASSERT_TRUE(tx.send(std::vector<int>(64, i)));
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  // The window's way: poll, and copy out only when the version moved.
  std::uint64_t last_version = 0;
  int last_value = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (last_value != kSends && std::chrono::steady_clock::now() < deadline) {
    // An error from has_changed() is treated as no change, so the loop keeps polling until the
    // deadline.
    if (rx.has_changed().value_or(false)) {
      auto value = rx.get_and_update();
      ASSERT_EQ(value.size(), 64u);
      EXPECT_GE(value.front(), last_value);
      EXPECT_GT(rx.seen_version(), last_version);
      EXPECT_EQ(value.front(), value.back()) << "a copy is never torn";
      last_value = value.front();
      last_version = rx.seen_version();
    }
  }
  sender.join();
  EXPECT_EQ(last_value, kSends);
  // One version per send: after 500 sends the last version is 500, however many values in between
  // the reader skipped.
  EXPECT_EQ(last_version, static_cast<std::uint64_t>(kSends));
}

}  // namespace
}  // namespace platform::rt
