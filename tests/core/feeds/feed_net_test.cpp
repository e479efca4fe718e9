// The feed loop against a loopback exchange, with every wait shortened.
#include "core/feeds/feed.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/feeds/binance.hpp"
#include "core/feeds/mexc.hpp"
#include "core/feeds/okx.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/timeout.hpp"
#include "tests/fakes/ws_exchange.hpp"

namespace tolvane_core::feeds {
namespace {

namespace asio = boost::asio;
namespace rt = platform::rt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SymbolList = std::vector<Symbol>;
using fakes::WsExchange;
using fakes::WsKind;
using fakes::WsMessage;
using platform::log::Level;

// The time is taken when the event leaves the channel, not when the feed sent it. An event that
// sat waiting therefore carries a late stamp, and the gap between two of these shows a feed's wait
// just when the test was already asking for both.
struct Received {
  FeedEvent event;
  Clock::time_point at;
};

// Short waits for a test; the read allowance is generous unless a test is
// about it, so that a loaded machine never tears a connection down.
FeedTiming quick() {
  FeedTiming timing;
  // Failed connects give waits of 20, 40, 80 and 160 ms, then 300 ms from the cap on.
  timing.first_backoff = 20ms;
  timing.max_backoff = 300ms;
  // Longer than these tests hold a connection, so the back-off is not reset unless a test shortens
  // this.
  timing.backoff_reset_after = 30s;
  timing.read_allowance = 5s;
  // Later than the read allowance, so no ping turns up among the counted frames. A test that keeps
  // a connection quiet sets both values itself, with the keep-alive the shorter one.
  timing.keep_alive = 10s;
  return timing;
}

// One feed task on a two-worker runtime, as the market runs it, with the
// test on the other side of both of its channels.
class Feed {
 public:
  explicit Feed(std::size_t event_capacity = 4096) : runtime_(2, "feed-test") {
    // Both channels exist from construction, and the feed's ends wait in the members until start
    // hands them over. That is why follow may be called before start.
    auto [events_in, events] = rt::channel<FeedEvent>(event_capacity);
    events_in_ = std::move(events_in);
    events_ = std::move(events);
    auto [symbols, symbols_out] = rt::watch_channel(SymbolList{});
    symbols_ = std::move(symbols);
    symbols_out_ = std::move(symbols_out);
  }

  // Stops the feed as the market actor does, dropping both channels, and
  // lets it end before the runtime goes.
  ~Feed() {
    // Both ends have to go: with its last list not empty, a feed that has lost the list sender
    // alone just connects again. The bounded wait turns a feed that hangs into a test failure, and
    // valid() skips it for a feed that was not started.
    symbols_ = {};
    events_ = {};
    if (ended_.valid() && ended_.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the feed never ended";
  }
  // The running task and the test share this object's channels, and receive holds a reference to
  // events_, so a copy would make no sense.
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  template <VenueFeed F>
  void start(F feed, FeedTiming timing) {
    // Callable once, since the feed's ends of both channels are moved into the task. The test
    // keeps no sender of events, so once the task has ended next returns empty instead of waiting
    // out its limit.
    auto task = run_feed(std::move(feed), std::move(symbols_out_), std::move(events_in_), timing);
    // The future becomes ready when the coroutine finishes, which is what ended_within and the
    // destructor wait for.
    ended_ = asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future);
  }

  // Follows these symbols, in this order; a name seen before keeps its
  // shared text.
  void follow(std::initializer_list<std::string_view> names) {
    // The list sent replaces the previous one as a whole, so a symbol is unfollowed by leaving it
    // out.
    SymbolList list;
    for (auto name : names) list.push_back(symbol(name));
    ASSERT_TRUE(symbols_.send(std::move(list)));
  }
  // For lists built at run time. A braced list of literals goes to the overload above, and so does
  // an empty pair of braces.
  void follow(const std::vector<std::string>& names) {
    SymbolList list;
    for (const auto& name : names) list.push_back(symbol(name));
    ASSERT_TRUE(symbols_.send(std::move(list)));
  }

  // The first request for a name creates its text and later ones return the same object. Tests can
  // so compare pointers to check that a quote carries the very symbol that was followed.
  Symbol symbol(std::string_view name) {
    auto& s = symbols_by_name_[std::string(name)];
    if (!s) s = make_symbol(std::string(name));
    return s;
  }

  // Blocks the test thread while receive runs on the runtime. An empty result means that the limit
  // passed or that the channel has closed; the two are not told apart.
  std::optional<Received> next(std::chrono::milliseconds limit = 5s) {
    return asio::co_spawn(runtime_.executor(), receive(events_, limit), asio::use_future).get();
  }

  // The next event, which must be this status.
  void expect_status(FeedStatus status, std::chrono::milliseconds limit = 5s) {
    // Takes the event off the channel even if it is the wrong one. A failed ASSERT leaves this
    // helper but not the calling test, which goes on with the event after it.
    auto got = next(limit);
    ASSERT_TRUE(got) << "no event; expected status " << static_cast<int>(status);
    auto* event = std::get_if<StatusEvent>(&got->event);
    ASSERT_TRUE(event) << "a quote where status " << static_cast<int>(status) << " was expected";
    EXPECT_EQ(event->status, status);
    // Compared with the venue given to set_venue, so a test of another venue than OKX has to call
    // that first.
    EXPECT_EQ(event->venue, venue_);
  }

  // The next event, which must be a quote.
  QuoteEvent expect_quote(std::chrono::milliseconds limit = 5s) {
    // The checks are EXPECT and not ASSERT because gtest's ASSERT macros need a function returning
    // void. After a failure the caller gets a default QuoteEvent, so a test that dereferences its
    // symbol in a loop asserts the symbol first.
    auto got = next(limit);
    EXPECT_TRUE(got) << "no event; expected a quote";
    if (!got) return {};
    auto* quote = std::get_if<QuoteEvent>(&got->event);
    // The message is evaluated only when the check fails, so std::get is not reached for a quote,
    // on which it would throw.
    EXPECT_TRUE(quote) << "status " << static_cast<int>(std::get<StatusEvent>(got->event).status)
                       << " where a quote was expected";
    return quote ? *quote : QuoteEvent{};
  }

  // A pass normally costs the full duration. A closed channel also passes, and at once, so tests
  // pair this with a check on the connection count.
  void expect_no_event(std::chrono::milliseconds during) {
    auto got = next(during);
    if (!got) return;
    if (auto* status = std::get_if<StatusEvent>(&got->event)) {
      ADD_FAILURE() << "unexpected status " << static_cast<int>(status->status);
    } else {
      ADD_FAILURE() << "unexpected quote";
    }
  }

  // Waits until the feed has filled the event channel; it is then held back
  // until something is read.
  bool wait_until_full(std::chrono::milliseconds limit = 10s) const {
    // Polls the fill level without taking anything out, as a read would make room and let the feed
    // go on.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (events_.size() < events_.capacity()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::size_t waiting_events() const { return events_.size(); }

  void set_venue(Venue venue) { venue_ = venue; }
  void drop_symbols() { symbols_ = {}; }
  // Drops the receiving end, after which a quote the feed tries to deliver fails with "channel
  // closed".
  void close_events() { events_ = {}; }

  // With 0ms this is a plain poll. It is false for a feed that was not started.
  bool ended_within(std::chrono::milliseconds limit) {
    return ended_.valid() && ended_.wait_for(limit) == std::future_status::ready;
  }

 private:
  // The channel is taken by reference, which holds because next blocks on the future until this
  // coroutine is done.
  static asio::awaitable<std::optional<Received>> receive(rt::Receiver<FeedEvent>& events,
                                                          std::chrono::milliseconds limit) {
    auto recv = events.recv();
    auto got = co_await rt::timeout(limit, std::move(recv));
    // The first check is the time limit, the second a channel that has closed with nothing left to
    // read.
    if (!got || !*got) co_return std::nullopt;
    co_return Received{std::move(**got), Clock::now()};
  }

  // Declared first and so destroyed last: the channel ends and the future go while the runtime
  // still exists.
  rt::Runtime runtime_;
  rt::Sender<FeedEvent> events_in_;
  rt::Receiver<FeedEvent> events_;
  rt::WatchSender<SymbolList> symbols_;
  rt::WatchReceiver<SymbolList> symbols_out_;
  std::map<std::string, Symbol> symbols_by_name_;
  std::future<void> ended_;
  // Only the expectation of expect_status; the venue actually run is decided by the feed passed to
  // start.
  Venue venue_ = Venue::Okx;
};

// Takes the bid first although the frame lists the asks first: a bid of 1 and an ask of 2 give
// asks [["2",...]] and bids [["1",...]]. fmt prints a double in the shortest form that reads back
// as the same value, so tests may compare prices with EXPECT_EQ. Without ts the field is left out
// altogether.
std::string okx_quote(std::string_view instrument, double bid, double ask, std::optional<std::int64_t> ts = {}) {
  std::string stamp = ts ? fmt::format(R"(,"ts":"{}")", *ts) : "";
  return fmt::format(R"({{"arg":{{"channel":"bbo-tbt","instId":"{}"}},"data":[{{"asks":[["{}","3","0","1"]],)"
                     R"("bids":[["{}","2","0","1"]]{}}}]}})",
                     instrument, ask, bid, stamp);
}

// Built by the feed's own function, so these tests check when a subscription is sent and for what,
// not how the message is worded.
std::string okx_subscribe(std::string_view instrument) { return okx::OkxFeed::subscribe_message(instrument); }

std::vector<std::string> subscribes(const WsExchange& exchange) {
  std::vector<std::string> out;
  for (auto& text : exchange.texts()) {
    // An "unsubscribe" would match as well, so comparing the result with an exact list also shows
    // that none was sent.
    if (text.find("subscribe") != std::string::npos) out.push_back(text);
  }
  return out;
}

// With data left empty, frames of that kind count whatever they carry.
std::size_t count_frames(const WsExchange& exchange, WsKind kind, std::string_view data = {}) {
  std::size_t n = 0;
  for (const auto& frame : exchange.frames()) {
    if (frame.kind == kind && (data.empty() || frame.data == data)) ++n;
  }
  return n;
}

// The feed's own warnings, oldest first. Each keeps when the feed logged it:
// a test times what the feed did by these, whenever it got to see the events.
std::vector<platform::log::Record> feed_warnings(const platform::log::Capture& capture) {
  std::vector<platform::log::Record> out;
  for (auto& record : capture.records()) {
    if (record.level == Level::Warn && record.target == LOG_TARGET) out.push_back(std::move(record));
  }
  return out;
}

std::size_t count_warnings(const platform::log::Capture& capture) { return feed_warnings(capture).size(); }

std::int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Has to run before the feed starts. The variable belongs to the whole process and outlives the
// test, so each test sets it to its own exchange, overwriting the last value.
void point_at(const char* variable, const WsExchange& exchange) { ::setenv(variable, exchange.url().c_str(), 1); }

// The opening most tests share: SOL followed on OKX, up to its Connected.
void open_okx_with_sol(Feed& feed) {
  // Needs point_at to have been called. Both statuses are consumed, so the next event is a quote
  // or the end of the connection.
  feed.follow({"SOL"});
  feed.start(okx::OkxFeed{}, quick());
  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);
}

TEST(FeedLoop, StatusOrderQuotesAndReconnectAfterAClose) {
  platform::log::Capture log;
  WsExchange exchange;
  point_at(okx::OkxFeed::URL_VARIABLE, exchange);
  // A second in the past, so the measured delay is at least 1000 ms; the upper bound of a minute
  // below would catch a mix-up of units.
  const std::int64_t stamp = unix_now_ms() - 1000;
  // The answer is given to the subscription itself, so it comes again after the reconnect. Of its
  // four messages two are dropped, which makes the expected bids 101.4 and then 101.6.
  exchange.reply_when(fakes::text_is(okx_subscribe("SOL-USDT")),
                      {WsMessage::text(okx_quote("SOL-USDT", 101.4, 101.5, stamp)),
                       WsMessage::text(okx_quote("BTC-USDT", 60000, 60001, stamp)),  // not subscribed: dropped
                       WsMessage::text(R"({"event":"subscribe"})"),                  // not a quote: dropped
                       WsMessage::text(okx_quote("SOL-USDT", 101.6, 101.7))});
  Feed feed;
  feed.follow({"SOL"});
  feed.start(okx::OkxFeed{}, quick());

  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);
  const auto first = feed.expect_quote();
  EXPECT_EQ(first.symbol.get(), feed.symbol("SOL").get()) << "the shared text itself";
  EXPECT_EQ(first.quote.venue, Venue::Okx);
  EXPECT_EQ(first.quote.bid, 101.4);
  EXPECT_EQ(first.quote.ask, 101.5);
  ASSERT_TRUE(first.quote.network_ms);
  EXPECT_GE(*first.quote.network_ms, 1000.0);
  EXPECT_LT(*first.quote.network_ms, 60'000.0);
  EXPECT_LE(first.quote.received, Clock::now());
  const auto second = feed.expect_quote();
  EXPECT_EQ(second.quote.bid, 101.6);
  EXPECT_FALSE(second.quote.network_ms) << "a message without a stamp has no delay";

  exchange.close_connections();
  feed.expect_status(FeedStatus::Disconnected);
  // Checked without polling, so the warning must be logged before Disconnected is sent.
  EXPECT_TRUE(log.contains(Level::Warn, "OKX closed the connection"));

  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);
  EXPECT_EQ(feed.expect_quote().quote.bid, 101.4) << "subscribed again on the new connection";
  // Connections count from zero, so this is the second one, and its first frame must be the
  // subscription.
  EXPECT_EQ(exchange.frames(1).at(0), WsMessage::text(okx_subscribe("SOL-USDT")));
  EXPECT_EQ(count_warnings(log), 1u) << "nothing is logged but the end of a connection";
}

TEST(FeedLoop, AFailedConnectGivesConnectingThenDisconnected) {
  platform::log::Capture log;
  WsExchange exchange;
  point_at(okx::OkxFeed::URL_VARIABLE, exchange);
  exchange.stop_listening();
  Feed feed;
  feed.follow({"SOL"});
  feed.start(okx::OkxFeed{}, quick());
  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Disconnected);
  // An ASSERT, because the next line reads the first record.
  ASSERT_EQ(count_warnings(log), 1u);
  // Just the start is compared, as the port differs from run to run.
  EXPECT_TRUE(log.records().at(0).message.starts_with("OKX feed error: could not connect to ws://127.0.0.1:"))
      << log.records().at(0).message;
}

TEST(FeedLoop, WaitsWithoutConnectingWhileTheListIsEmpty) {
  WsExchange exchange;
  point_at(okx::OkxFeed::URL_VARIABLE, exchange);
  Feed feed;
  feed.start(okx::OkxFeed{}, quick());
  feed.expect_no_event(200ms);
  EXPECT_EQ(exchange.connection_count(), 0u);

  feed.follow({"SOL"});
  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);
}

TEST(FeedLoop, EndsWhenTheListIsEmptyAndItsSenderIsGone) {
  WsExchange exchange;
  point_at(okx::OkxFeed::URL_VARIABLE, exchange);
  Feed feed;
  feed.start(okx::OkxFeed{}, quick());
  feed.drop_symbols();
  EXPECT_TRUE(feed.ended_within(5s));
  // A status sent before the end would still be in the channel and show up here.
  EXPECT_FALSE(feed.next(50ms)) << "no event at all";
  EXPECT_EQ(exchange.connection_count(), 0u);
}

TEST(FeedLoop, AClosedListSenderOnlyEndsTheConnectionWhileTheListIsNotEmpty) {
  platform::log::Capture log;
  WsExchange exchange;
  point_at(okx::OkxFeed::URL_VARIABLE, exchange);
  Feed feed;
  open_okx_with_sol(feed);
  feed.drop_symbols();
  feed.expect_status(FeedStatus::Disconnected);
  // The exchange has closed nothing; losing the list sender is reported in the same words as a
  // close by the other side.
  EXPECT_TRUE(log.contains(Level::Warn, "OKX closed the connection"));
  // The last list is not empty: the feed connects once more.
  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);
  // With SOL still on the last list the feed goes on reconnecting; it stops when the destructor
  // closes the event channel.
  EXPECT_FALSE(feed.ended_within(0ms));
}

TEST(FeedLoop, SilenceEndsTheConnectionAlthoughPingsGoOut) {
  platform::log::Capture log;
  WsExchange exchange;
  point_at(okx::OkxFeed::URL_VARIABLE, exchange);
  exchange.go_silent();
  FeedTiming timing = quick();
  timing.read_allowance = 150ms;
  timing.keep_alive = 100ms;
  Feed feed;
  feed.follow({"SOL"});
  feed.start(okx::OkxFeed{}, timing);

  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);
  feed.expect_status(FeedStatus::Disconnected);
  const auto warnings = feed_warnings(log);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].message, "OKX feed error: no data for 150ms");
  // The feed's silence began after the exchange answered the upgrade (it had
  // nothing to read before that) and ended when the feed logged it; timers
  // never fire early, so the whole allowance lies between the two, however
  // late the test got to see the statuses.
  const auto silence = warnings[0].at - exchange.connections().at(0).upgraded_at;
  EXPECT_GE(silence, 150ms) << whole_ms(silence) << " ms";
  EXPECT_TRUE(exchange.wait_for_frame(fakes::text_is("ping"))) << "a ping went out and did not re-arm the allowance";
  feed.expect_status(FeedStatus::Connecting);
}

TEST(FeedLoop, AnsweredKeepAlivesHoldAQuietConnectionOpen) {
  platform::log::Capture log;
  WsExchange exchange;
  point_at(okx::OkxFeed::URL_VARIABLE, exchange);
  // Each pong arrives about 100 ms after the last one and so renews the 150 ms allowance in time.
  exchange.reply_when(fakes::text_is("ping"), {WsMessage::text("pong")});
  FeedTiming timing = quick();
  timing.read_allowance = 150ms;
  timing.keep_alive = 100ms;
  Feed feed;
  feed.follow({"SOL"});
  feed.start(okx::OkxFeed{}, timing);
  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);

  // Four times the read allowance, so the connection survives only if the pongs count as data.
  feed.expect_no_event(600ms);
  EXPECT_EQ(exchange.connection_count(), 1u);
  EXPECT_EQ(count_warnings(log), 0u);
  // One every 100 ms; a loaded machine may deliver late ones back to back.
  EXPECT_GE(count_frames(exchange, WsKind::Text, "ping"), 4u);
  EXPECT_EQ(count_frames(exchange, WsKind::Ping), 0u) << "OKX is kept alive with text, not Ping frames";
}

TEST(FeedLoop, BinanceIsKeptAliveWithPingFramesWhosePongsCount) {
  platform::log::Capture log;
  WsExchange exchange;
  point_at(binance::BinanceFeed::URL_VARIABLE, exchange);
  FeedTiming timing = quick();
  timing.read_allowance = 150ms;
  timing.keep_alive = 100ms;
  Feed feed;
  feed.set_venue(Venue::Binance);
  feed.follow({"SOL", "BTC"});
  feed.start(binance::BinanceFeed{}, timing);
  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);

  feed.expect_no_event(600ms);
  EXPECT_EQ(exchange.connection_count(), 1u);
  EXPECT_EQ(count_warnings(log), 0u);
  // Six are due in 600 ms; asking for four leaves room for a slow machine.
  EXPECT_GE(count_frames(exchange, WsKind::Ping), 4u);
  const auto texts = exchange.texts();
  ASSERT_EQ(texts.size(), 1u) << "one subscribe message for both, and no keep-alive text";
  EXPECT_EQ(texts[0], binance::BinanceFeed::subscribe(std::vector<std::string>{"SOLUSDT", "BTCUSDT"}).at(0));
}

TEST(FeedLoop, UnansweredBinancePingsEndTheConnection) {
  platform::log::Capture log;
  WsExchange exchange;
  point_at(binance::BinanceFeed::URL_VARIABLE, exchange);
  // The pings still go out, but with no Pong coming back nothing renews the allowance.
  exchange.answer_pings(false);
  FeedTiming timing = quick();
  timing.read_allowance = 150ms;
  timing.keep_alive = 100ms;
  Feed feed;
  feed.set_venue(Venue::Binance);
  feed.follow({"SOL"});
  feed.start(binance::BinanceFeed{}, timing);
  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);
  feed.expect_status(FeedStatus::Disconnected);
  EXPECT_TRUE(log.contains(Level::Warn, "Binance feed error: no data for 150ms"));
}

TEST(FeedLoop, FollowsListChanges) {
  WsExchange exchange;
  point_at(okx::OkxFeed::URL_VARIABLE, exchange);
  Feed feed;
  open_okx_with_sol(feed);
  // Makes sure the list with SOL alone has been acted on before it is replaced; otherwise the feed
  // might subscribe to both symbols from the second list.
  ASSERT_TRUE(exchange.wait_for_frames(1));

  feed.follow({"SOL", "BTC"});
  ASSERT_TRUE(exchange.wait_for_frame(fakes::text_is(okx_subscribe("BTC-USDT"))));
  // The outcome is the same whether the feed sees each of these three lists or just the last: ETH
  // is the one new name.
  feed.follow({"BTC", "SOL", "BTC"});  // nothing new: nothing sent
  feed.follow({"BTC"});                // a removal: nothing sent
  feed.follow({"BTC", "ETH"});
  // This subscription also proves that the feed has taken the list without SOL, so the SOL quote
  // sent next must be dropped.
  ASSERT_TRUE(exchange.wait_for_frame(fakes::text_is(okx_subscribe("ETH-USDT"))));

  // SOL is still subscribed on the exchange's side, but no longer followed.
  exchange.send_text(okx_quote("SOL-USDT", 1, 2));
  // Sent behind the SOL quote as a marker: had that one passed, the next event would be SOL with a
  // bid of 1.
  exchange.send_text(okx_quote("BTC-USDT", 3, 4));
  const auto quote = feed.expect_quote();
  EXPECT_EQ(*quote.symbol, "BTC");
  EXPECT_EQ(quote.quote.bid, 3.0);

  // SOL left the list earlier, so it is subscribed again although the exchange was not told of the
  // removal. That is the fourth frame, after SOL, BTC and ETH.
  feed.follow({"BTC", "ETH", "SOL"});
  ASSERT_TRUE(exchange.wait_for_frames(4));
  EXPECT_EQ(subscribes(exchange), (std::vector<std::string>{okx_subscribe("SOL-USDT"), okx_subscribe("BTC-USDT"),
                                                            okx_subscribe("ETH-USDT"), okx_subscribe("SOL-USDT")}));
  exchange.send_text(okx_quote("SOL-USDT", 5, 6));
  const auto again = feed.expect_quote();
  EXPECT_EQ(again.symbol.get(), feed.symbol("SOL").get());
  EXPECT_EQ(again.quote.bid, 5.0);

  // Emptied during a connection: the connection stays, every quote is dropped.
  feed.follow({});
  feed.follow({"XRP"});
  // Once XRP is subscribed the feed works from the new list, so the BTC quote that follows must
  // not come through.
  ASSERT_TRUE(exchange.wait_for_frame(fakes::text_is(okx_subscribe("XRP-USDT"))));
  exchange.send_text(okx_quote("BTC-USDT", 7, 8));
  feed.expect_no_event(100ms);
  EXPECT_EQ(exchange.connection_count(), 1u);
}

TEST(FeedLoop, EndsAfterItsConnectionWhenTheEventChannelIsClosed) {
  platform::log::Capture log;
  WsExchange exchange;
  point_at(okx::OkxFeed::URL_VARIABLE, exchange);
  Feed feed;
  open_okx_with_sol(feed);
  ASSERT_TRUE(exchange.wait_for_frames(1));

  feed.close_events();
  // Gives the feed something to deliver; the failed delivery is what ends it.
  exchange.send_text(okx_quote("SOL-USDT", 1, 2));
  ASSERT_TRUE(feed.ended_within(5s));
  EXPECT_TRUE(log.contains(Level::Warn, "OKX feed error: channel closed"));
  EXPECT_EQ(count_warnings(log), 1u);
  // The first back-off is 20 ms, so a feed that was still alive would have connected again by now.
  std::this_thread::sleep_for(100ms);  // several back-offs
  EXPECT_EQ(exchange.connection_count(), 1u) << "no reconnection";
}

TEST(FeedLoop, AFullEventChannelHoldsTheFeedBackWithoutTimingOut) {
  platform::log::Capture log;
  WsExchange exchange;
  point_at(okx::OkxFeed::URL_VARIABLE, exchange);
  constexpr int QUOTES = 40;
  std::vector<WsMessage> burst;
  for (int i = 1; i <= QUOTES; ++i) burst.push_back(WsMessage::text(okx_quote("SOL-USDT", i, i + 0.5)));
  // All forty quotes arrive in answer to the subscription. With two of them in the channel, the
  // rest have to wait until the test starts reading.
  exchange.reply_when(fakes::text_is(okx_subscribe("SOL-USDT")), burst);
  exchange.reply_when(fakes::text_is("ping"), {WsMessage::text("pong")});
  FeedTiming timing = quick();
  timing.read_allowance = 150ms;
  timing.keep_alive = 100ms;
  Feed feed(4);  // the two statuses and two quotes fill it
  feed.follow({"SOL"});
  feed.start(okx::OkxFeed{}, timing);

  ASSERT_TRUE(exchange.wait_for_frames(1));
  // Far longer than the read allowance, with nothing taken from the channel.
  std::this_thread::sleep_for(600ms);
  // Six would be due by now; at most one may have gone out before the
  // channel filled up.
  EXPECT_LE(count_frames(exchange, WsKind::Text, "ping"), 1u) << "no pings while a quote waits for room";

  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);
  for (int i = 1; i <= QUOTES; ++i) {
    const auto quote = feed.expect_quote();
    ASSERT_EQ(quote.quote.bid, static_cast<double>(i)) << "every quote, in order";
  }
  // Twice the read allowance: after the backlog is drained the pings must start again and keep the
  // connection open.
  feed.expect_no_event(300ms);
  EXPECT_EQ(exchange.connection_count(), 1u);
  EXPECT_EQ(count_warnings(log), 0u);
}

// The quotes of one read reach the channel together; several instruments
// interleaved in it must still come out in order for each, and a channel
// with room for only a few must hold the reader back without losing one.
TEST(FeedLoop, InterleavedInstrumentsComeInOrderThroughAFullChannel) {
  WsExchange exchange;
  point_at(okx::OkxFeed::URL_VARIABLE, exchange);
  const std::vector<std::string> instruments = {"SOL-USDT", "BTC-USDT", "ETH-USDT"};
  constexpr int ROUNDS = 400;
  std::vector<WsMessage> burst;
  for (int i = 1; i <= ROUNDS; ++i) {
    for (std::size_t k = 0; k < instruments.size(); ++k) {
      // Each instrument has its own price range: in round 5 SOL bids 1005, BTC 2005 and ETH 3005.
      // With 400 rounds the ranges cannot overlap, so a bid tells both instrument and round.
      const double bid = 1000.0 * static_cast<double>(k + 1) + i;
      burst.push_back(WsMessage::text(okx_quote(instruments[k], bid, bid + 0.5)));
    }
    // Not followed: dropped wherever it falls.
    if (i % 7 == 0) burst.push_back(WsMessage::text(okx_quote("DOGE-USDT", 0.1, 0.2)));
  }
  // Tied to the last of the three subscriptions, so that no quote arrives for an instrument not
  // yet subscribed.
  exchange.reply_when(fakes::text_is(okx_subscribe("ETH-USDT")), burst);
  Feed feed(8);
  feed.follow({"SOL", "BTC", "ETH"});
  feed.start(okx::OkxFeed{}, quick());
  ASSERT_TRUE(exchange.wait_for_frames(3));
  // The channel fills long before the burst has been read, and holds no more
  // than it has room for.
  ASSERT_TRUE(feed.wait_until_full());
  // The two statuses and the first six quotes.
  EXPECT_EQ(feed.waiting_events(), 8u);

  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);
  std::map<std::string, int> seen;
  const std::map<std::string, double> base = {{"SOL", 1000.0}, {"BTC", 2000.0}, {"ETH", 3000.0}};
  for (int n = 0; n < ROUNDS * 3; ++n) {
    const auto quote = feed.expect_quote();
    ASSERT_TRUE(quote.symbol) << "quote " << n;
    int& last = seen[*quote.symbol];
    ++last;
    // The n-th quote of a symbol must bid its base plus n, so one lost, repeated or swapped quote
    // fails here. The order between different instruments is not checked.
    ASSERT_EQ(quote.quote.bid, base.at(*quote.symbol) + last) << *quote.symbol << " quote " << last << " in order";
    ASSERT_EQ(quote.quote.ask, quote.quote.bid + 0.5);
  }
  for (const auto& [name, count] : seen) EXPECT_EQ(count, ROUNDS) << name;
  feed.expect_no_event(200ms);
  EXPECT_EQ(exchange.connection_count(), 1u);
}

TEST(FeedLoop, BacksOffDoublingUpToTheCap) {
  platform::log::Capture log;
  WsExchange exchange;
  point_at(okx::OkxFeed::URL_VARIABLE, exchange);
  exchange.stop_listening();
  FeedTiming timing = quick();
  timing.max_backoff = 160ms;  // 20 ms doubling up to 160 ms
  const std::chrono::milliseconds waits[] = {20ms, 40ms, 80ms, 160ms, 160ms, 160ms, 160ms, 160ms};
  Feed feed;
  feed.follow({"SOL"});
  feed.start(okx::OkxFeed{}, timing);

  for (std::size_t i = 0; i <= std::size(waits); ++i) {
    auto connecting = feed.next();
    ASSERT_TRUE(connecting);
    ASSERT_EQ(std::get<StatusEvent>(connecting->event).status, FeedStatus::Connecting);
    feed.expect_status(FeedStatus::Disconnected);
  }
  // Each failed attempt is logged by the feed before it waits, so the gaps
  // between those lines hold the waits whenever the test got to see them.
  std::vector<Clock::time_point> attempts;
  for (const auto& record : log.records()) {
    if (record.message.starts_with("OKX feed error: could not connect")) attempts.push_back(record.at);
  }
  ASSERT_GE(attempts.size(), std::size(waits) + 1);
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    // Timers never fire early.
    EXPECT_GE(attempts[i + 1] - attempts[i], waits[i]) << "wait " << i;
  }
  // The cap: without it the last wait alone would have doubled to 2560 ms,
  // far beyond what a busy machine adds to the 160 ms it is.
  const auto last = attempts[std::size(waits)] - attempts[std::size(waits) - 1];
  EXPECT_LT(last, waits[std::size(waits) - 1] * 16) << whole_ms(last) << " ms";
}

TEST(FeedLoop, ALongConnectionResetsTheBackOff) {
  platform::log::Capture log;
  WsExchange exchange;
  point_at(okx::OkxFeed::URL_VARIABLE, exchange);
  exchange.stop_listening();
  FeedTiming timing = quick();
  timing.max_backoff = 2s;
  // Shorter than the connection below lasts for certain, longer than a
  // refused connect takes.
  timing.backoff_reset_after = 250ms;
  Feed feed;
  feed.follow({"SOL"});
  feed.start(okx::OkxFeed{}, timing);

  // Quick failures: without the reset the next wait would be 640 ms and the
  // one after it 1280 ms.
  constexpr int QUICK_FAILURES = 5;
  const auto unreset = timing.first_backoff * (1 << QUICK_FAILURES);
  for (int i = 0; i < QUICK_FAILURES; ++i) {
    feed.expect_status(FeedStatus::Connecting);
    feed.expect_status(FeedStatus::Disconnected);
  }
  exchange.start_listening();
  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);
  std::this_thread::sleep_for(300ms);
  exchange.stop_listening();
  exchange.drop_connections();
  // The end of the long connection, then two refused attempts.
  for (int i = 0; i < 2; ++i) {
    feed.expect_status(FeedStatus::Disconnected);
    feed.expect_status(FeedStatus::Connecting);
  }
  feed.expect_status(FeedStatus::Disconnected);

  // Each end is logged before the wait that follows it, the next one after
  // that wait: the gaps between the feed's own lines hold the waits.
  const auto ends = feed_warnings(log);
  ASSERT_GE(ends.size(), QUICK_FAILURES + 3u);
  const auto first = ends[QUICK_FAILURES + 1].at - ends[QUICK_FAILURES].at;
  const auto second = ends[QUICK_FAILURES + 2].at - ends[QUICK_FAILURES + 1].at;
  // Timers never fire early.
  EXPECT_GE(first, timing.first_backoff) << whole_ms(first) << " ms";
  EXPECT_GE(second, timing.first_backoff * 2) << whole_ms(second) << " ms";
  // Without the reset these would be at least `unreset` and twice that, far
  // beyond what a busy machine adds to 20 and 40 ms.
  EXPECT_LT(first, unreset / 2) << "1 s again in production: " << whole_ms(first) << " ms";
  EXPECT_LT(second, unreset) << "then 2 s: " << whole_ms(second) << " ms";
}

TEST(FeedLoop, WarnsOncePerConnectionBeyondMexcsSubscriptionLimit) {
  platform::log::Capture log;
  WsExchange exchange;
  point_at(mexc::MexcFeed::URL_VARIABLE, exchange);
  std::vector<std::string> names;
  for (int i = 0; i < 32; ++i) names.push_back(fmt::format("C{}", i));
  // The first n names, from C0 on.
  auto first = [&](std::size_t n) {
    return std::vector<std::string>(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n));
  };
  Feed feed;
  feed.set_venue(Venue::Mexc);
  feed.follow(first(30));
  feed.start(mexc::MexcFeed{}, quick());
  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);
  ASSERT_TRUE(exchange.wait_for_frames(30));
  EXPECT_EQ(count_warnings(log), 0u) << "30 is within the limit";

  // A removed symbol still holds its subscription on the exchange's side.
  auto swapped = first(29);
  // Thirty names are still followed, C0 to C28 and C30, but with C29 this connection now has 31
  // subscriptions.
  swapped.push_back(names[30]);
  feed.follow(swapped);
  const std::string expected =
      "MEXC serves at most 30 subscriptions per connection; 31 instruments are subscribed on this one, so some of "
      "them yield no quotes";
  ASSERT_TRUE(exchange.wait_for_frames(31));
  // The warning may be logged after the frame has reached the exchange, so it is polled for, up to
  // about ten seconds.
  for (int i = 0; i < 1000 && !log.contains(Level::Warn, expected); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.contains(Level::Warn, expected));

  feed.follow(first(32));
  // C29 and C31 are new against the last list, which brings the 31 frames to 33.
  ASSERT_TRUE(exchange.wait_for_frames(33));
  // Leaves time for a second warning, which must not come.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count_warnings(log), 1u) << "once per connection";

  // The next connection starts counting afresh, and warns again.
  exchange.drop_connections();
  feed.expect_status(FeedStatus::Disconnected);
  feed.expect_status(FeedStatus::Connecting);
  feed.expect_status(FeedStatus::Connected);
  // Frames are counted over both connections: 33 on the first and one for each of the 32 names on
  // the second.
  ASSERT_TRUE(exchange.wait_for_frames(33 + 32));
  for (int i = 0; i < 1000 && count_warnings(log) < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.contains(Level::Warn,
                           "MEXC serves at most 30 subscriptions per connection; 32 instruments are subscribed on "
                           "this one, so some of them yield no quotes"));
  // The limit on the first connection, the error for its drop, and the limit on the second.
  EXPECT_EQ(count_warnings(log), 3u) << "the limit once more, beside the dropped connection's error";
}

}  // namespace
}  // namespace tolvane_core::feeds
