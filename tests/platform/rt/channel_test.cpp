/*
 * Exercises a bounded channel, from plain tries on one thread up to producers and consumers on
 * separate contexts and threads. Several tests fill the channel so that a send has to wait, then
 * receive, close or drop an endpoint and look at who wakes and with what result. Coroutines run
 * through drive(), which hands back their result, or through spawn() and run_for() when one has to
 * stay suspended while the test acts. The later tests race waiting operations against timers or
 * another branch, to show that no value is lost, doubled or reordered.
 */
#include "platform/rt/channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/rt/runtime.hpp"
#include "platform/rt/timeout.hpp"
#include "tests/platform/rt/drive.hpp"

namespace platform::rt {
namespace {

using namespace std::chrono_literals;
using rt_test::drive;

// Turns success and failure into one comparable string.
std::string error_text(const Result<void>& r) { return r ? std::string("ok") : r.error().message; }

// A send left waiting on `context`; `out` holds its outcome once it ends.
void start_send(boost::asio::io_context& context, Sender<int> tx, int value, std::optional<Result<void>>& out) {
  // The lambda captures nothing: parameters are kept in the coroutine's frame, while captures
  // would die with the lambda when start_send() returns. The optional is held by reference, so the
  // caller's must outlive the send.
  auto send = [](Sender<int> s, int v, std::optional<Result<void>>& result) -> boost::asio::awaitable<void> {
    result = co_await s.send(v);
  };
  spawn(context.get_executor(), send(std::move(tx), value, out));
}

// The refused 3 leaves no trace: after one receive the freed slot goes to 4, and the values come
// out as 1, 2, 4.
TEST(Channel, TrySendFillsTheCapacityThenFails) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(error_text(tx.try_send(1)), "ok");
  EXPECT_EQ(error_text(tx.try_send(2)), "ok");
  EXPECT_EQ(error_text(tx.try_send(3)), "no available capacity");
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(error_text(tx.try_send(4)), "ok");
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, ErrorTextsOfAClosedChannel) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer. The second case moves the
    // receiver into a local, which is destroyed when the lambda returns.
    void (*close)(Receiver<int>&);
  };
  const Case cases[] = {
      {"receiver closed", [](Receiver<int>& r) { r.close(); }},
      {"receiver dropped", [](Receiver<int>& r) { auto gone = std::move(r); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context context;
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    c.close(rx);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(error_text(tx.try_send(2)), "channel closed") << "closed wins over full";
    // The buffer still holds the 1, yet this send ends at once instead of waiting for room that no
    // receiver will make.
    EXPECT_EQ(error_text(drive(context, tx.send(3))), "channel closed");
  }
  // A default-constructed sender belongs to no channel and reports the same error as a closed one.
  Sender<int> empty;
  EXPECT_EQ(error_text(empty.try_send(1)), "channel closed");
  EXPECT_THROW(channel<int>(0), std::invalid_argument);
}

TEST(Channel, AWaitingSendIsReleasedByARecv) {
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // Stays empty while the send waits, which is how the test tells "still waiting" from "ended".
  std::optional<Result<void>> sent;
  start_send(context, tx, 2, sent);
  context.run_for(30ms);
  EXPECT_FALSE(sent.has_value()) << "no room yet";

  // Frees the only slot; the waiting send can finish only when the context runs again.
  EXPECT_EQ(rx.try_recv(), 1);
  context.run_for(1s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  EXPECT_EQ(rx.try_recv(), 2);
}

TEST(Channel, AWaitingSendFailsWhenTheReceiverGoes) {
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::optional<Result<void>> sent;
  start_send(context, tx, 2, sent);
  context.run_for(10ms);
  ASSERT_FALSE(sent.has_value());
  { auto gone = std::move(rx); }
  // The buffer is still full, so what wakes the send is the receiver's destruction, and it has to
  // end with an error.
  context.run_for(1s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(error_text(*sent), "channel closed");
}

// The channel closes either when the receiver says so or when its last sender is gone. Both must
// leave the three buffered values readable, in order across the two senders.
TEST(Channel, TheReceiverDrainsWhatIsBufferedOnceClosed) {
  struct Case {
    const char* name;
    bool close_by_receiver;
  };
  for (const Case c : {Case{"close()", true}, Case{"all senders dropped", false}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context context;
    auto [tx, rx] = channel<std::string>(4);
    auto second = tx;
    ASSERT_TRUE(tx.try_send("a"));
    ASSERT_TRUE(second.try_send("b"));
    ASSERT_TRUE(tx.try_send("c"));
    if (c.close_by_receiver) {
      rx.close();
      EXPECT_EQ(error_text(second.try_send("d")), "channel closed");
    } else {
      { auto gone = std::move(tx); }
      EXPECT_FALSE(rx.is_closed()) << "one sender is left";
      { auto gone = std::move(second); }
    }
    EXPECT_TRUE(rx.is_closed());
    std::vector<std::string> got;
    while (auto v = drive(context, rx.recv())) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    // The end is lasting: a further recv() gives nullopt again instead of waiting.
    EXPECT_EQ(drive(context, rx.recv()), std::nullopt);
  }
}

// With a capacity of 4 and 2 values queued, "some fit" offers 5 and gets 2 in: new0 and new1 are
// sent, new2 to new4 stay with the caller.
TEST(Channel, TrySendSomeTakesWhatFitsInOrder) {
  struct Case {
    const char* name;
    int queued_before;  // of a capacity of 4
    std::size_t offered;
    std::size_t taken;
  };
  const Case cases[] = {
      {"all fit", 0, 3, 3},
      {"exactly full", 1, 3, 3},
      {"some fit", 2, 5, 2},
      {"none fit", 4, 2, 0},
      {"nothing offered", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<std::string>(4);
    for (int i = 0; i < c.queued_before; ++i) ASSERT_TRUE(tx.try_send("old" + std::to_string(i)));
    std::vector<std::string> values;
    for (std::size_t i = 0; i < c.offered; ++i) values.push_back("new" + std::to_string(i));
    auto taken = tx.try_send_some(values);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, c.taken);
    // Values that did not fit must not have been moved from, or the caller could not offer them
    // again.
    for (std::size_t i = c.taken; i < c.offered; ++i) EXPECT_EQ(values[i], "new" + std::to_string(i)) << "left as it was";
    for (int i = 0; i < c.queued_before; ++i) EXPECT_EQ(rx.try_recv(), "old" + std::to_string(i));
    for (std::size_t i = 0; i < c.taken; ++i) EXPECT_EQ(rx.try_recv(), "new" + std::to_string(i));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }
  // A full channel is a success with 0 taken; only a closed one is an error.
  auto [tx, rx] = channel<int>(4);
  rx.close();
  std::vector<int> values{1, 2};
  auto refused = tx.try_send_some(values);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "channel closed");
}

TEST(Channel, RecvAllDrainsInOrderAndReleasesWaitingSenders) {
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(i));
  std::optional<Result<void>> first;
  std::optional<Result<void>> second;
  // The sends park in the order they are started, and the final check relies on 4 coming before 5.
  start_send(context, tx, 4, first);
  start_send(context, tx, 5, second);
  context.run_for(20ms);
  ASSERT_FALSE(first.has_value());

  std::vector<int> got{0};  // what is there already stays
  EXPECT_TRUE(drive(context, rx.recv_all(got)));
  // Just the buffered values: 4 and 5 are still held by their suspended senders.
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  // A stopped io_context returns from run_for() at once; restart() clears that state in case the
  // drive before has left it.
  context.restart();
  context.run_for(100ms);
  ASSERT_TRUE(first.has_value() && second.has_value()) << "the room made is passed on to both";
  got.clear();
  EXPECT_TRUE(drive(context, rx.recv_all(got)));
  EXPECT_EQ(got, (std::vector<int>{4, 5}));

  { auto gone = std::move(tx); }
  got.clear();
  // The finished sends have released their copies of the sender, so dropping tx closed the
  // channel. Closed and empty, recv_all() returns false and adds nothing.
  EXPECT_FALSE(drive(context, rx.recv_all(got)));
  EXPECT_TRUE(got.empty());
}

// Values go round the channel's storage many times, across its growth,
// and come out in the order they went in.
TEST(Channel, ValuesKeepTheirOrderThroughManyRoundsOfTheStorage) {
  auto [tx, rx] = channel<std::string>(20);
  int next_in = 0;
  int next_out = 0;
  for (int round = 0; round < 200; ++round) {
    // Both counts run through 1 to 20, but in a different order, so the fill level swings: round 1
    // offers 2 and takes up to 8, round 3 offers 4 and takes up to 2.
    const int in = round % 20 + 1;
    // next_in moves on only after a successful send, so a number refused by a full channel is
    // offered again in the next round.
    for (int i = 0; i < in && tx.try_send(std::to_string(next_in)); ++i) ++next_in;
    const int out = (round * 7) % 20 + 1;
    for (int i = 0; i < out; ++i) {
      auto v = rx.try_recv();
      if (!v) break;
      ASSERT_EQ(*v, std::to_string(next_out++));
    }
  }
  while (auto v = rx.try_recv()) ASSERT_EQ(*v, std::to_string(next_out++));
  EXPECT_EQ(next_out, next_in);
  // Guards against a run that passes because hardly anything was sent; at most 10 * 210 = 2100
  // values are offered.
  EXPECT_GT(next_in, 1000);
}

TEST(Channel, AWaitingRecvEndsWhenTheLastSenderGoes) {
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(4);
  bool ended = false;
  spawn(context.get_executor(), [](Receiver<int>& r, bool& out) -> boost::asio::awaitable<void> {
    auto v = co_await r.recv();
    EXPECT_EQ(v, std::nullopt);
    out = true;
  }(rx, ended));
  context.run_for(10ms);
  EXPECT_FALSE(ended);
  // Drops the last sender on another thread, so the wake-up has to reach the receiver's context
  // from outside. After join() the drop is complete, and running the context is all that is left.
  std::thread dropper([s = std::move(tx)]() mutable { auto gone = std::move(s); });
  dropper.join();
  context.run_for(1s);
  EXPECT_TRUE(ended);
}

TEST(Channel, ARecvCancelledByATimeoutLosesNoValue) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(4);

  // Both ways of racing: the timeout helper and the awaitable operators.
  EXPECT_EQ(drive(context, timeout(10ms, rx.recv())), std::nullopt);
  auto raced = drive(context, [](Receiver<int>& r) -> boost::asio::awaitable<std::size_t> {
    // The operator gives a variant whose index names the winner: 0 for recv(), 1 for the timer.
    // The loser is cancelled.
    auto result = co_await (r.recv() || sleep(10ms));
    co_return result.index();
  }(rx));
  EXPECT_EQ(raced, 1u) << "the timer won";

  // If one of the two cancelled receives were still registered as waiting, it could swallow this
  // value.
  ASSERT_TRUE(tx.try_send(42));
  // There are two layers of optional: the outer one is empty on a timeout, the inner one when the
  // channel has ended.
  auto next = drive(context, timeout(1s, rx.recv()));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 42);
}

// The worst case of a race, made deterministic: the other branch wakes the
// waiting operation and then wins before the woken one has run again.
boost::asio::awaitable<void> yield_once() {
  // Posting puts the rest of this coroutine behind what the executor has already queued, so that
  // work runs first.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

TEST(Channel, AWokenRecvThatLosesTheRaceLeavesTheValue) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(4);
  auto winner = [](Sender<int>& s) -> boost::asio::awaitable<void> {
    co_await yield_once();  // lets recv() park first
    // Nothing suspends after this send, so the branch finishes before the woken recv() gets its
    // turn.
    EXPECT_TRUE(s.try_send(42));
  };
  auto index = drive(context, [](Receiver<int>& r, boost::asio::awaitable<void> other) -> boost::asio::awaitable<std::size_t> {
    auto result = co_await (r.recv() || std::move(other));
    co_return result.index();
  }(rx, winner(tx)));
  EXPECT_EQ(index, 1u);
  // A woken recv() must not have taken the value yet, or it would be lost with the cancelled
  // branch.
  EXPECT_EQ(rx.try_recv(), 42);
}

// The channel holds 1, send(2) parks first and send(5) behind it. Receiving the 1 wakes send(2),
// which then loses the race. Unless it hands the free slot on, send(5) would wait forever on an
// empty channel.
TEST(Channel, AWokenSendThatLosesTheRaceSendsNothingAndPassesTheRoomOn) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::optional<Result<void>> other_sent;
  auto winner = [](Sender<int> s, Receiver<int>& r, std::optional<Result<void>>& out) -> boost::asio::awaitable<void> {
    co_await yield_once();  // lets the racing send() park first
    // Spawned on its own rather than awaited, so that this send is outside the race and outlives
    // the branch that starts it.
    spawn(co_await boost::asio::this_coro::executor,
          [](Sender<int> s2, std::optional<Result<void>>& o) -> boost::asio::awaitable<void> {
            o = co_await s2.send(5);
          }(s, out));
    co_await yield_once();  // lets the second send park behind it
    EXPECT_EQ(r.try_recv(), 1);
  };
  auto index = drive(context, [](Sender<int>& s, boost::asio::awaitable<void> other) -> boost::asio::awaitable<std::size_t> {
    auto result = co_await (s.send(2) || std::move(other));
    co_return result.index();
  }(tx, winner(tx, rx, other_sent)));
  EXPECT_EQ(index, 1u);
  context.run_for(100ms);
  ASSERT_TRUE(other_sent.has_value()) << "the room went to the next waiting sender";
  EXPECT_TRUE(*other_sent);
  EXPECT_EQ(rx.try_recv(), 5);
  EXPECT_EQ(rx.try_recv(), std::nullopt) << "the lost send sent nothing";
}

// Values sent from another thread while the receiver keeps racing recv()
// against very short timeouts: each value arrives exactly once, in order,
// whichever side of a race it lands on.
TEST(Channel, RecvRacedAgainstTimersNeitherLosesNorDuplicates) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Being constexpr, it can be read in the lambdas below without a capture.
  constexpr int kValues = 2000;
  boost::asio::io_context context;
  auto [tx, rx] = channel<int>(8);
  // The thread owns the only sender, so its end closes the channel, and that ends the receive
  // loop.
  std::thread producer([s = std::move(tx)]() mutable {
    for (int i = 0; i < kValues; ++i) {
      while (!s.try_send(i)) std::this_thread::yield();
      // The pauses let the channel run empty now and then, so that recv() really waits and the
      // timers get to win.
      if (i % 7 == 0) std::this_thread::sleep_for(50us);
    }
  });
  auto got = drive(context, [](Receiver<int>& r) -> boost::asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    int turn = 0;
    for (;;) {
      // The limits cycle through 0, 100 and 200 microseconds while the branch below alternates, so
      // six turns pair each limit with both ways of racing.
      const auto limit = std::chrono::microseconds(turn++ % 3 * 100);
      if (turn % 2 == 0) {
        auto v = co_await timeout(limit, r.recv());
        // An empty outer optional is a timeout, so try again; an empty inner one is the end of the
        // channel.
        if (!v) continue;
        if (!*v) break;
        out.push_back(**v);
      } else {
        auto v = co_await (r.recv() || sleep(limit));
        if (v.index() == 1) continue;
        auto value = std::get<0>(v);
        if (!value) break;
        out.push_back(*value);
      }
    }
    co_return out;
  }(rx));
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
}

// Senders that give up on a full channel after a short time and try again:
// a send that timed out has sent nothing, so nothing is duplicated.
TEST(Channel, SendRacedAgainstTimersNeitherLosesNorDuplicates) {
  constexpr int kValues = 1000;
  boost::asio::io_context producer_context;
  auto [tx, rx] = channel<int>(2);
  std::atomic<int> retries = 0;
  spawn(producer_context.get_executor(), [](Sender<int> s, std::atomic<int>& retried) -> boost::asio::awaitable<void> {
    for (int i = 0; i < kValues; ++i) {
      // Repeats the same value until a send completes. Had a timed-out attempt sent it after all,
      // the value would show up twice below.
      for (int turn = 0;; ++turn) {
        auto sent = co_await timeout(std::chrono::microseconds(turn % 3 * 100), s.send(i));
        if (sent) {
          EXPECT_TRUE(*sent);
          break;
        }
        ++retried;
      }
    }
  }(std::move(tx), retries));
  // run() returns when the coroutine is done; by then its frame, and the sender in it, is
  // destroyed, which ends the consumer's loop.
  std::thread producer([&] { producer_context.run(); });

  boost::asio::io_context consumer_context;
  auto got = drive(consumer_context, [](Receiver<int>& r) -> boost::asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await r.recv()) {
      out.push_back(*v);
      // A pause after each fifth value keeps the two-slot channel full long enough for sends to
      // time out, which the check on retries depends on.
      if (out.size() % 5 == 0) co_await sleep(200us);
    }
    co_return out;
  }(rx));
  producer.join();
  EXPECT_GT(retries, 0) << "the senders did have to wait";
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
}

// Three producers on one context and thread, the consumer on another: every
// value arrives, each producer's in its order, and each side always resumes
// on its own context.
TEST(Channel, SendAndRecvAcrossTwoContexts) {
  constexpr int kProducers = 3;
  constexpr int kEach = 1000;
  boost::asio::io_context producer_context;
  boost::asio::io_context consumer_context;
  auto [tx, rx] = channel<std::pair<int, int>>(4);
  // Counts resumptions on a thread that is not running the coroutine's own context.
  std::atomic<int> foreign_resumes = 0;
  for (int p = 0; p < kProducers; ++p) {
    spawn(producer_context.get_executor(), [](Sender<std::pair<int, int>> s, int id, boost::asio::io_context& home,
                                              std::atomic<int>& foreign) -> boost::asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto sent = co_await s.send({id, i});
        EXPECT_TRUE(sent);
        if (!home.get_executor().running_in_this_thread()) ++foreign;
      }
    }(tx, p, producer_context, foreign_resumes));
  }
  { auto gone = std::move(tx); }
  // The test's own sender is already dropped, so the channel closes when the last producer ends;
  // otherwise the consumer would never finish.
  std::thread producers([&] { producer_context.run(); });

  // Holds the number expected next from each producer. The producers may interleave freely; only
  // the order within each one is checked.
  std::vector<int> next(kProducers, 0);
  int total = 0;
  drive(consumer_context, [](Receiver<std::pair<int, int>>& r, std::vector<int>& expected, int& count,
                             boost::asio::io_context& home, std::atomic<int>& foreign) -> boost::asio::awaitable<void> {
    while (auto v = co_await r.recv()) {
      if (!home.get_executor().running_in_this_thread()) ++foreign;
      EXPECT_EQ(v->second, expected[v->first]);
      // Set from the value received rather than counted up, so one gap gives one failure and not
      // one for each later value.
      expected[v->first] = v->second + 1;
      ++count;
    }
  }(rx, next, total, consumer_context, foreign_resumes));
  producers.join();
  EXPECT_EQ(total, kProducers * kEach);
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
  EXPECT_EQ(foreign_resumes, 0);
}

// A context destroyed while coroutines wait on a channel destroys their
// frames, and with them the endpoints they hold, instead of leaking them.
TEST(Channel, DestroyingTheContextReleasesParkedCoroutines) {
  // Reports its own destruction. A moved-from Flag has a null pointer, so moving it into the
  // coroutine's frame does not raise the flag early.
  struct Flag {
    explicit Flag(std::shared_ptr<std::atomic<bool>> d) : destroyed(std::move(d)) {}
    Flag(Flag&& other) noexcept : destroyed(std::move(other.destroyed)) {}
    ~Flag() {
      if (destroyed) *destroyed = true;
    }
    std::shared_ptr<std::atomic<bool>> destroyed;
  };
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  {
    boost::asio::io_context context;
    auto [tx, rx] = channel<int>(1);
    // The coroutine holds both the receiver and a sender of the same channel. Its own sender keeps
    // the channel open, so recv() cannot end even after tx is gone, and only destroying the
    // context can release the frame.
    spawn(context.get_executor(), [](Receiver<int> r, Sender<int> s, Flag f) -> boost::asio::awaitable<void> {
      (void)f;
      (void)s;
      co_await r.recv();
      ADD_FAILURE() << "never woken";
    }(std::move(rx), tx, Flag(destroyed)));
    context.run_for(10ms);
    // Shows that the coroutine is still parked, so the final check can only be met by the
    // context's destruction.
    EXPECT_FALSE(*destroyed);
  }
  EXPECT_TRUE(*destroyed);
}

}  // namespace
}  // namespace platform::rt
