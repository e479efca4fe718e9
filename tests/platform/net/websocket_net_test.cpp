/*
 * Drives the WebSocket client against a fake exchange on loopback, through handshakes, frames,
 * closing, cancellation and concurrent sends. A test typically scripts the exchange, then passes a
 * coroutine to run(), which serves an io_context until it ends and returns its value. Inside
 * coroutines a failure is carried out as a Result or an exception, and the test body asserts on it
 * afterwards. The exchange works independently of that io_context, so a coroutine can block on its
 * wait_for calls. Frames the client sent may arrive late, so tests wait for them or first read a
 * reply that proves their arrival.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "platform/net/websocket.hpp"
#include "platform/rt/timeout.hpp"
#include "tests/fakes/ws_exchange.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::WsExchange;
using fakes::WsMessage;
using Clock = std::chrono::steady_clock;
using Connection = std::unique_ptr<WsConnection>;

// Runs one coroutine to its end on an io_context served by `threads`
// threads; a coroutine still running after a generous limit fails the test
// instead of hanging it.
template <class T>
T run(asio::awaitable<T> task, int threads = 1) {
  asio::io_context io;
  // The coroutine is spawned before any thread runs the io_context. An io_context without work
  // makes run_for return at once, so threads started earlier could leave before the task existed.
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  std::vector<std::thread> extra;
  // Counting starts at 1 because the calling thread also serves the io_context: threads = 3 starts
  // two extra ones.
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run_for(60s); });
  io.run_for(60s);
  for (auto& t : extra) t.join();
  // run_for also returns when its 60 s are up, with the coroutine still suspended. Polling with a
  // zero wait tells the two cases apart, so get() below never blocks; it only returns the value or
  // rethrows what the coroutine threw.
  if (future.wait_for(0s) != std::future_status::ready) throw std::runtime_error("the test's coroutine never finished");
  return future.get();
}

// Throws on failure because the ASSERT macros contain a plain return, which a coroutine does not
// allow. run() rethrows the exception, which fails the test. The URL and options are taken by
// value so that they live in the coroutine's frame across suspensions.
asio::awaitable<Connection> connect(std::string url, WsOptions options = {}) {
  auto executor = co_await asio::this_coro::executor;
  auto connected = co_await ws_connect(executor, std::move(url), std::move(options));
  if (!connected) throw std::runtime_error("connect failed: " + connected.error().full());
  co_return std::move(*connected);
}

// Leaves the failure in the Result, for tests that expect the connection to be refused or need to
// inspect the error.
asio::awaitable<Result<std::unique_ptr<WsConnection>>> try_connect(std::string url, WsOptions options = {}) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await ws_connect(executor, std::move(url), std::move(options));
}

// The code belongs to Close frames; for the other kinds it stays empty, and comparisons against
// received frames rely on that.
WsFrame frame(WsFrameKind kind, std::string data, std::optional<std::uint16_t> code = std::nullopt) {
  return WsFrame{kind, std::move(data), code};
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

using ReadSlot = std::shared_ptr<std::optional<Result<WsFrame>>>;

// Starts a read now, in a coroutine of its own; the slot holds its result.
ReadSlot start_read(const asio::any_io_executor& executor, WsConnection& ws) {
  // The slot is shared with the completion handler, so it stays valid even if the test stops
  // waiting first. Empty means the read is still pending; it also stays empty if the read throws,
  // and the waiter then runs into its limit. Nothing locks the slot, so use it only in tests whose
  // io_context has one thread.
  auto slot = std::make_shared<std::optional<Result<WsFrame>>>();
  asio::co_spawn(executor, ws.read(), [slot](std::exception_ptr e, Result<WsFrame> r) {
    if (!e) *slot = std::move(r);
  });
  return slot;
}

asio::awaitable<void> pause(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_for(const ReadSlot& slot, Clock::duration limit = 10s) {
  // Polls every 5 ms and returns in either case, when the slot is filled or when the limit has
  // passed. Callers must check the slot before they dereference it.
  auto deadline = Clock::now() + limit;
  while (!slot->has_value() && Clock::now() < deadline) co_await pause(5ms);
}

TEST(WebSocketNet, TextRoundTripAndTheUpgradeRequest) {
  WsExchange exchange;
  exchange.reply_when(fakes::text_is("hello"), {WsMessage::text("world")});

  // The lambda is called on the spot and its coroutine reaches the captures through the lambda
  // object. That temporary lives until the end of the full expression, and run() blocks inside it,
  // so the references hold. Storing the awaitable and running it in a later statement would leave
  // them dangling.
  auto got = run([&]() -> asio::awaitable<Result<WsFrame>> {
    auto ws = co_await connect(exchange.url("/ws/v5/public?x=1"));
    auto sent = co_await ws->send_text("hello");
    EXPECT_TRUE(sent.has_value());
    co_return co_await ws->read();
  }());
  ASSERT_TRUE(got.has_value()) << got.error().full();
  EXPECT_EQ(*got, frame(WsFrameKind::Text, "world"));

  // run() ending says nothing about what the exchange has recorded, so the test waits for the
  // frame before it indexes into the list.
  ASSERT_TRUE(exchange.wait_for_frames(1));
  EXPECT_EQ(exchange.frames(0).at(0), WsMessage::text("hello"));
  auto connections = exchange.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].upgraded);
  EXPECT_EQ(connections[0].target, "/ws/v5/public?x=1");
  std::string host;
  for (const auto& [name, value] : connections[0].headers) {
    if (name == "Host") host = value;
  }
  // The port is part of the Host header because it is not the default one for ws, which is 80.
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(exchange.port()));
}

TEST(WebSocketNet, BinaryFramesKeepEveryByte) {
  WsExchange exchange;
  // The length is given explicitly because the data starts with a zero byte; built from the
  // pointer alone, the string would be empty.
  std::string small("\x00\x01\xfe\xff", 4);
  std::string large(200 * 1024, '\0');  // needs the 64-bit length form
  // Since 7 is odd, i * 7 modulo 256 passes through all 256 byte values before it repeats. A lost
  // or shifted byte inside the 204,800 therefore shows up in the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  // The short text behind the large message shows that the reader consumed exactly the announced
  // length and is still aligned on frame boundaries.
  exchange.on_connect({WsMessage::binary(small), WsMessage::binary(large), WsMessage::text("after")});

  auto frames = run([&]() -> asio::awaitable<std::vector<WsFrame>> {
    auto ws = co_await connect(exchange.url());
    std::vector<WsFrame> out;
    for (int i = 0; i < 3; ++i) {
      auto f = co_await ws->read();
      if (!f) throw std::runtime_error(f.error().full());
      out.push_back(std::move(*f));
    }
    co_return out;
  }());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], frame(WsFrameKind::Binary, small));
  EXPECT_EQ(frames[1].kind, WsFrameKind::Binary);
  // Compared as a bool so that a mismatch does not print both 200 KiB strings.
  EXPECT_TRUE(frames[1].data == large);
  EXPECT_EQ(frames[2], frame(WsFrameKind::Text, "after"));
}

TEST(WebSocketNet, ThePeersPongReachesTheReader) {
  WsExchange exchange;
  auto got = run([&]() -> asio::awaitable<Result<WsFrame>> {
    auto ws = co_await connect(exchange.url());
    auto sent = co_await ws->send_ping("p1");
    EXPECT_TRUE(sent.has_value());
    co_return co_await ws->read();
  }());
  ASSERT_TRUE(got.has_value()) << got.error().full();
  // The Pong is handed to the caller like any other frame, not swallowed by the client, so a
  // reader can use it as a sign of life.
  EXPECT_EQ(*got, frame(WsFrameKind::Pong, "p1"));
  EXPECT_EQ(exchange.frames(0).at(0), WsMessage::ping("p1"));
}

TEST(WebSocketNet, ThePeersPingReachesTheReaderAndIsAnswered) {
  WsExchange exchange;
  exchange.on_connect({WsMessage::ping("hb"), WsMessage::text("next")});
  auto frames = run([&]() -> asio::awaitable<std::vector<WsFrame>> {
    auto ws = co_await connect(exchange.url());
    std::vector<WsFrame> out;
    for (int i = 0; i < 2; ++i) {
      auto f = co_await ws->read();
      if (!f) throw std::runtime_error(f.error().full());
      out.push_back(std::move(*f));
    }
    co_return out;
  }());
  EXPECT_EQ(frames, (std::vector<WsFrame>{frame(WsFrameKind::Ping, "hb"), frame(WsFrameKind::Text, "next")}));
  // The client answers the Ping itself: the test never sends a Pong. The answer travels on its
  // own, so the check waits for it and does not look just once.
  EXPECT_TRUE(exchange.wait_for_frame([](const WsMessage& m) { return m == WsMessage::pong("hb"); }));
}

TEST(WebSocketNet, ACloseFrameComesWithItsCodeAndEndsTheConnection) {
  WsExchange exchange;
  auto frames = run([&]() -> asio::awaitable<std::vector<Result<WsFrame>>> {
    auto ws = co_await connect(exchange.url());
    // The exchange must have registered the connection before it is told to close its connections;
    // otherwise there might be none to close yet.
    EXPECT_TRUE(exchange.wait_for_connections(1));
    exchange.close_connections(4001, "going away");
    std::vector<Result<WsFrame>> out;
    // The first read returns the Close as a normal frame with its code and reason. The two after
    // it show that the closed state lasts: each fails at once and does not wait for data.
    out.push_back(co_await ws->read());
    out.push_back(co_await ws->read());
    out.push_back(co_await ws->read());
    co_return out;
  }());
  ASSERT_TRUE(frames[0].has_value()) << frames[0].error().full();
  EXPECT_EQ(*frames[0], frame(WsFrameKind::Close, "going away", 4001));
  ASSERT_FALSE(frames[1].has_value());
  EXPECT_EQ(frames[1].error().message, "the WebSocket connection is closed");
  EXPECT_FALSE(frames[2].has_value());
  // The client answered with a Close of the same code, and the exchange
  // then ended the TCP connection.
  EXPECT_TRUE(exchange.wait_for_frame([](const WsMessage& m) { return m.kind == fakes::WsKind::Close; }));
  EXPECT_EQ(exchange.frames(0).back().close_code, std::optional<std::uint16_t>(4001));
  EXPECT_TRUE(exchange.wait_for_open_connections(0));
}

TEST(WebSocketNet, ADroppedConnectionIsAReadError) {
  WsExchange exchange;
  auto got = run([&]() -> asio::awaitable<Result<WsFrame>> {
    auto ws = co_await connect(exchange.url());
    EXPECT_TRUE(exchange.wait_for_connections(1));
    // Ends the connection without a Close frame. The reader must see an error here, not a Close
    // frame, so that callers can tell a lost connection from an orderly end.
    exchange.drop_connections();
    co_return co_await ws->read();
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().full(), "WebSocket read failed: the peer dropped the connection without a Close frame");
}

TEST(WebSocketNet, ARefusedConnectionNamesTheCause) {
  WsExchange exchange;
  exchange.stop_listening();
  auto got = run(try_connect(exchange.url("/ws?k=v")));
  ASSERT_FALSE(got.has_value());
  auto port = std::to_string(exchange.port());
  // The message names the URL without its query: "?k=v" was requested but does not appear.
  EXPECT_EQ(got.error().message, "could not connect to ws://127.0.0.1:" + port + "/ws");
  // Causes run from the outside in: first the step that failed with its endpoint, then the
  // system's own reason. Callers that want the root reason can take the last one.
  ASSERT_EQ(got.error().causes.size(), 2u) << got.error().full();
  EXPECT_EQ(got.error().causes[0], "connecting to 127.0.0.1:" + port);
  EXPECT_EQ(got.error().causes[1], "Connection refused");
}

TEST(WebSocketNet, ADeclinedUpgradeNamesTheStatus) {
  WsExchange exchange;
  exchange.answer_upgrades_with(403);
  auto got = run(try_connect(exchange.url()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().causes,
            (std::vector<std::string>{"WebSocket upgrade", "the server answered with HTTP status 403 Forbidden"}));
}

TEST(WebSocketNet, AnUnansweredUpgradeTimesOut) {
  WsExchange exchange;
  exchange.hang_upgrades(true);
  WsOptions options;
  // Accepting the TCP connection is not enough to beat this limit, because connect_timeout covers
  // the upgrade as well. The 5 s bound below only has to be loose enough for a slow machine and
  // still catch a limit that is ignored.
  options.connect_timeout = 300ms;
  auto start = Clock::now();
  auto got = run(try_connect(exchange.url(), options));
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(got.error().causes, (std::vector<std::string>{"WebSocket upgrade", "timed out after 300ms"}));
}

TEST(WebSocketNet, TlsToAPlainServerFailsInTheHandshakeWithoutHanging) {
  WsExchange exchange;
  auto start = Clock::now();
  auto got = run(try_connect("wss://127.0.0.1:" + std::to_string(exchange.port()) + "/ws"));
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(Clock::now() - start, 5s);  // well inside the 10 s connect time-out
  ASSERT_GE(got.error().causes.size(), 2u) << got.error().full();
  EXPECT_EQ(got.error().causes[0], "TLS handshake");
  // This is OpenSSL's wording when the bytes it receives do not form a TLS record, as with a plain
  // HTTP answer.
  EXPECT_TRUE(contains(got.error().causes[1], "wrong version number")) << got.error().full();
}

TEST(WebSocketNet, ClosingFromAnotherCoroutineEndsAPendingRead) {
  WsExchange exchange;
  auto [got, waited] = run([&]() -> asio::awaitable<std::pair<Result<WsFrame>, Clock::duration>> {
    auto executor = co_await asio::this_coro::executor;
    auto ws = co_await connect(exchange.url());
    auto reader = start_read(executor, *ws);
    // Gives the spawned read time to start and suspend. The check after it confirms that the read
    // is really pending; closing before it began would test something else.
    co_await pause(100ms);
    EXPECT_FALSE(reader->has_value());
    auto start = Clock::now();
    co_await ws->close();
    co_await wait_for(reader);
    if (!reader->has_value()) throw std::runtime_error("the read never ended");
    co_return std::pair(std::move(**reader), Clock::now() - start);
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "the WebSocket connection is closed");
  EXPECT_LT(waited, 1500ms);  // the exchange answered the Close; no wait for the 2 s limit
  EXPECT_TRUE(exchange.wait_for_frame([](const WsMessage& m) { return m.kind == fakes::WsKind::Close; }));
  // close() without arguments sends 1000, the normal closure code.
  EXPECT_EQ(exchange.frames(0).back(), WsMessage::close(1000));
  EXPECT_TRUE(exchange.wait_for_open_connections(0));
}

TEST(WebSocketNet, DestroyingTheConnectionEndsAPendingRead) {
  WsExchange exchange;
  auto got = run([&]() -> asio::awaitable<Result<WsFrame>> {
    auto executor = co_await asio::this_coro::executor;
    auto ws = co_await connect(exchange.url());
    auto reader = start_read(executor, *ws);
    co_await pause(50ms);
    // Destroys the connection while a read is suspended in it. The read must still finish with the
    // closed error, so whatever it needs after this point cannot depend on the destroyed object.
    ws.reset();
    co_await wait_for(reader);
    if (!reader->has_value()) throw std::runtime_error("the read never ended");
    co_return std::move(**reader);
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "the WebSocket connection is closed");
  EXPECT_TRUE(exchange.wait_for_open_connections(0));
}

TEST(WebSocketNet, ACancelledReadLosesNothing) {
  WsExchange exchange;
  auto got = run([&]() -> asio::awaitable<std::pair<bool, Result<WsFrame>>> {
    auto ws = co_await connect(exchange.url());
    // Nothing has been sent yet, so this read is certain to be cancelled by the time-out. The
    // message goes out only afterwards, which keeps the two from racing.
    auto timed = co_await rt::timeout(100ms, ws->read());
    exchange.send_text("late");
    // Succeeds only if the cancellation left the stream usable: a cancelled read must neither
    // close the connection nor swallow the frame that comes next.
    auto next = co_await ws->read();
    co_return std::pair(timed.has_value(), std::move(next));
  }());
  EXPECT_FALSE(got.first);
  ASSERT_TRUE(got.second.has_value()) << got.second.error().full();
  EXPECT_EQ(*got.second, frame(WsFrameKind::Text, "late"));
}

TEST(WebSocketNet, ABatchHoldsWhatSuccessiveReadsWouldReturn) {
  WsExchange exchange;
  std::vector<WsMessage> burst;
  std::vector<WsFrame> expected;
  for (int i = 0; i < 500; ++i) {
    burst.push_back(WsMessage::text(std::to_string(i)));
    expected.push_back(frame(WsFrameKind::Text, std::to_string(i)));
  }
  // The burst ends with a Ping and a Close so that control frames are held to the same order as
  // texts. With the 500 texts that makes 502 frames.
  burst.push_back(WsMessage::ping("hb"));
  expected.push_back(frame(WsFrameKind::Ping, "hb"));
  burst.push_back(WsMessage::close(4001, "bye"));
  expected.push_back(frame(WsFrameKind::Close, "bye", 4001));
  exchange.reply_when(fakes::text_is("sub"), std::move(burst));
  // The io_context has two threads here, so the coroutine may resume on a different one after each
  // suspension. The client's handover of frames has to cope with that.
  auto got = run(
      [&]() -> asio::awaitable<std::pair<std::vector<WsFrame>, Result<std::vector<WsFrame>>>> {
        auto ws = co_await connect(exchange.url());
        co_await ws->send_text("sub");
        std::vector<WsFrame> frames;
        // Starts with a single read on purpose: frames that arrived along with the first one must
        // turn up in the next batch, neither lost nor repeated.
        auto first = co_await ws->read();
        if (!first) throw std::runtime_error(first.error().full());
        frames.push_back(std::move(*first));
        while (frames.back().kind != WsFrameKind::Close) {
          auto batch = co_await ws->read_batch();
          if (!batch) throw std::runtime_error(batch.error().full());
          // A successful batch holds at least one frame. An empty one would let this loop spin
          // without making progress.
          if (batch->empty()) throw std::runtime_error("an empty batch");
          for (auto& f : *batch) frames.push_back(std::move(f));
        }
        // Once the Close has been delivered, a batch read reports the closed connection as an
        // error, the same as read() does, and not as an empty batch.
        auto after = co_await ws->read_batch();
        co_return std::pair(std::move(frames), std::move(after));
      }(),
      2);
  // Only the joined sequence is compared. How the frames are divided into batches depends on
  // timing and is not fixed.
  EXPECT_EQ(got.first, expected);
  ASSERT_FALSE(got.second.has_value());
  EXPECT_EQ(got.second.error().message, "the WebSocket connection is closed");
}

TEST(WebSocketNet, ACancelledBatchLosesNothing) {
  WsExchange exchange;
  auto got = run([&]() -> asio::awaitable<std::pair<bool, Result<std::vector<WsFrame>>>> {
    auto ws = co_await connect(exchange.url());
    // Times out with nothing sent, as in the single-read test, and the next batch must then hold
    // exactly the late message.
    auto timed = co_await rt::timeout(100ms, ws->read_batch());
    exchange.send_text("late");
    auto next = co_await ws->read_batch();
    co_return std::pair(timed.has_value(), std::move(next));
  }());
  EXPECT_FALSE(got.first);
  ASSERT_TRUE(got.second.has_value()) << got.second.error().full();
  EXPECT_EQ(*got.second, std::vector<WsFrame>{frame(WsFrameKind::Text, "late")});
}

TEST(WebSocketNet, AnExchangeCanFallSilentAndListenAgain) {
  WsExchange exchange;
  exchange.reply_when(fakes::text_is("sub"), {WsMessage::text("ack")});
  // With pings unanswered as well, no Pong can turn up in place of the "ack" that the later read
  // expects.
  exchange.answer_pings(false);
  exchange.go_silent();
  auto outcome = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ws = co_await connect(exchange.url());
    co_await ws->send_ping("unanswered");
    co_await ws->send_text("sub");
    // The connection is open but nothing comes back, so only the time-out ends this read. It also
    // cancels it, which leaves the same connection usable for the second "sub".
    auto quiet = co_await rt::timeout(200ms, ws->read());
    out.push_back(quiet ? "heard something" : "quiet");
    exchange.go_silent(false);
    co_await ws->send_text("sub");
    auto ack = co_await ws->read();
    out.push_back(ack ? ack->data : ack.error().full());

    // Stops new connections only. The last cause of the refused attempt is the system's reason,
    // which is what the final comparison looks for.
    exchange.stop_listening();
    auto refused = co_await try_connect(exchange.url());
    out.push_back(refused ? "connected" : refused.error().causes.back());
    exchange.start_listening();
    auto again = co_await try_connect(exchange.url());
    out.push_back(again ? "connected" : again.error().full());
    co_return out;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"quiet", "ack", "Connection refused", "connected"}));
  // Two connections, not three: the refused attempt never reached the exchange.
  EXPECT_EQ(exchange.connection_count(), 2u);
  // Silence suppresses the answers but not the recording, so the Ping is still on the list.
  EXPECT_EQ(exchange.frames(0).at(0), WsMessage::ping("unanswered"));
}

TEST(WebSocketNet, SendsFromManyCoroutinesGoOutWholeAndInOrder) {
  WsExchange exchange;
  exchange.reply_when(fakes::text_contains("-"), {WsMessage::text("ack")});
  constexpr int senders = 4;
  constexpr int each = 100;
  auto acks = run(
      [&]() -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        auto ws = co_await connect(exchange.url());
        // Captures nothing and takes its state as parameters, because a coroutine copies its
        // parameters into its frame but not its captures. The connection is passed by reference
        // and must outlive the senders, which the gets at the end ensure.
        auto send_all = [](WsConnection& conn, int who) -> asio::awaitable<void> {
          for (int i = 0; i < each; ++i) {
            // The length grows with i, from no padding up to 4950 characters, so short and long
            // frames alternate between senders. Sender 2's fourth text is "2-3" followed by 150
            // times "x".
            std::string text =
                std::to_string(who) + "-" + std::to_string(i) + std::string(static_cast<std::size_t>(i * 50), 'x');
            auto sent = co_await conn.send_text(std::move(text));
            if (!sent) throw std::runtime_error(sent.error().full());
          }
        };
        std::vector<std::future<void>> done;
        for (int who = 0; who < senders; ++who)
          done.push_back(asio::co_spawn(executor, send_all(*ws, who), asio::use_future));
        int count = 0;
        // Reads while the senders are still writing, so reads and writes overlap on one
        // connection. There is one "ack" for each text, 400 in all.
        while (count < senders * each) {
          auto f = co_await ws->read();
          if (!f) throw std::runtime_error(f.error().full());
          if (f->kind == WsFrameKind::Text && f->data == "ack") ++count;
        }
        // All texts have been acknowledged by now, so a sender has at most its final resumption
        // left, which another of the three threads can run while this one waits. get() also
        // rethrows anything a sender threw.
        for (auto& d : done) d.get();
        co_return count;
      }(),
      3);
  EXPECT_EQ(acks, senders * each);
  auto texts = exchange.texts();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(senders * each));
  // Holds the index expected next from each sender. Senders may interleave freely, but each one's
  // own texts must arrive in the order it sent them, without gaps or repeats.
  std::vector<int> next(senders, 0);
  for (const auto& t : texts) {
    auto dash = t.find('-');
    int who = std::stoi(t.substr(0, dash));
    // stoi stops at the first character that is not a digit, so the padding does no harm: "3xxx"
    // gives 3.
    int i = std::stoi(t.substr(dash + 1));
    EXPECT_EQ(i, next[static_cast<std::size_t>(who)]++) << "sender " << who;
    // The exact length shows that no text was cut or mixed with another. For "2-3" plus padding it
    // is 1 + 1 + 1 + 150 = 153.
    EXPECT_EQ(t.size(), dash + 1 + std::to_string(i).size() + static_cast<std::size_t>(i * 50));
  }
}

TEST(WebSocketNet, SendsAfterCloseAndOverlongPingsFail) {
  WsExchange exchange;
  auto results = run([&]() -> asio::awaitable<std::vector<Result<void>>> {
    auto ws = co_await connect(exchange.url());
    std::vector<Result<void>> out;
    // One byte over the 125 that the protocol allows for a control frame's payload, so the send
    // has to fail with an explanation and not put an invalid frame on the wire.
    out.push_back(co_await ws->send_ping(std::string(126, 'p')));
    co_await ws->close();
    // The connection object still exists after close(), and a send on it returns an error; it
    // neither throws nor waits.
    out.push_back(co_await ws->send_text("late"));
    co_return out;
  }());
  ASSERT_FALSE(results[0].has_value());
  EXPECT_EQ(results[0].error().full(), "WebSocket write failed: a Ping payload holds at most 125 bytes");
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error().message, "the WebSocket connection is closed");
}

TEST(WebSocketNet, AMessageOverTheLimitFailsTheRead) {
  WsExchange exchange;
  // Twice the limit set below, and sent as soon as the connection is up, so the first read meets
  // it. The failure comes back as an error, not as a shortened frame.
  exchange.on_connect({WsMessage::text(std::string(2048, 'a'))});
  WsOptions options;
  options.max_message_size = 1024;
  auto got = run([&]() -> asio::awaitable<Result<WsFrame>> {
    auto ws = co_await connect(exchange.url(), options);
    co_return co_await ws->read();
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "WebSocket read failed");
}

}  // namespace
}  // namespace platform::net
