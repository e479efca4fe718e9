/*
 * Runs the Jupiter price poller against a local HTTP server and checks the events it emits, the
 * requests it makes and the lines it logs. RunningPoller runs the coroutine on its own thread,
 * feeds it a token list through a watch channel and collects its events on the test thread.
 * Replies come from FakeQuotes, which answers by mint, or from a fixed script of replies. A turn
 * asks for two quotes, USDT to token and back, and makes bid and ask of the amounts. Closing the
 * event channel is what stops the poller, so that must precede joining its thread.
 */
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/feeds/jupiter.hpp"
#include "platform/log/log.hpp"
#include "tests/core/rest_fixtures.hpp"
#include "tests/fakes/http_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tolvane_core::feeds;
using namespace tolvane_core::feeds::jupiter;
using fakes::Reply;
using tolvane_core::jupiter::JupiterClient;
using tolvane_core::jupiter::JupiterOptions;
using tolvane_core::market::JupToken;
using Clock = std::chrono::steady_clock;

// Short enough that a test runs many rounds in a blink, long enough that a
// loaded machine keeps up.
JupiterPollTiming short_timing() {
  JupiterPollTiming timing;
  timing.tick = 10ms;
  timing.first_pause = 20ms;
  timing.max_pause = 80ms;
  // Far above what a local reply takes, so that a timeout occurs only in the test that lowers this
  // value.
  timing.request_timeout = 5s;
  return timing;
}

// For tests that are not about the request budget; the one that is builds its own client with a
// low rpm and a scripted clock.
std::shared_ptr<JupiterClient> roomy_client(const fakes::HttpServer& server, std::optional<std::string> key = {}) {
  JupiterOptions options;
  options.api_key = std::move(key);
  options.rpm = 1'000'000;  // the budget never refuses
  options.base_url = server.base_url();
  return JupiterClient::create(std::move(options));
}

// Turns an event into short text so that whole sequences compare in one assertion. A status of
// another venue fails the running test from in here.
std::string describe(const FeedEvent& event) {
  if (const auto* quote = std::get_if<QuoteEvent>(&event)) {
    return fmt::format("quote {} {}/{}", *quote->symbol, quote->quote.bid, quote->quote.ask);
  }
  const auto& status = std::get<StatusEvent>(event);
  EXPECT_EQ(status.venue, Venue::Jupiter);
  switch (status.status) {
    case FeedStatus::Connecting:
      return "status Connecting";
    case FeedStatus::Connected:
      return "status Connected";
    case FeedStatus::Disconnected:
      return "status Disconnected";
  }
  // Reached only with a value outside the three enumerators.
  return "?";
}

// The aggregator's quote route: per mint, the amount each leg yields, or a
// reply of its own for the first leg.
class FakeQuotes {
 public:
  struct Token {
    // Amounts are text, as in the real reply, which lets a test serve "+4000000" or "1e6".
    std::string tokens_out;
    std::string usdt_back;
    // Replaces only the buying reply; a sale of the same mint still answers with usdt_back.
    std::optional<Reply> first_leg = std::nullopt;
  };

  explicit FakeQuotes(fakes::HttpServer& server) {
    // The handler holds a bare pointer to this object, so it must outlive the requests. The tests
    // declare server, quotes and poller in that order; destruction runs backwards and stops the
    // poller first.
    server.route_handler("GET", "/swap/v1/quote", [this](const fakes::RecordedRequest& r) { return answer(r); });
  }

  void set(const std::string& mint, Token token) {
    std::lock_guard lock(mutex_);
    tokens_[mint] = std::move(token);
  }

 private:
  Reply answer(const fakes::RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string input = request.param("inputMint").value_or("");
    const std::string output = request.param("outputMint").value_or("");
    // The direction tells the leg: with USDT as input the token is the output mint, otherwise the
    // token is the input.
    const bool buying = input == USDT_MINT;
    auto it = tokens_.find(buying ? output : input);
    // An unlisted mint gets a 400, which the poller treats as a fault of the token and not of the
    // venue.
    if (it == tokens_.end()) return Reply::json(R"({"error":"unknown mint"})", 400);
    if (buying && it->second.first_leg) return *it->second.first_leg;
    const std::string& amount = buying ? it->second.tokens_out : it->second.usdt_back;
    // Doubled braces are fmt's escape for a literal brace. outAmount is quoted because the poller
    // refuses a bare number.
    return Reply::json(fmt::format(R"({{"inputMint":"{}","outAmount":"{}","swapMode":"ExactIn"}})", input, amount));
  }

  std::mutex mutex_;
  std::map<std::string, Token> tokens_;
};

// The poller on a thread of its own, fed by a token list and read through
// its feed-event channel.
class RunningPoller {
 public:
  RunningPoller(std::shared_ptr<JupiterClient> jupiter, TokenPairs pairs, JupiterPollTiming timing = short_timing()) {
    auto [tokens_tx, tokens_rx] = platform::rt::watch_channel<TokenPairs>(std::move(pairs));
    // Large enough that the poller's events fit even while the test thread is busy elsewhere.
    auto [events_tx, events_rx] = platform::rt::channel<FeedEvent>(4096);
    tokens_ = std::move(tokens_tx);
    events_ = std::move(events_rx);
    // Spawned before the thread starts, because io_.run() returns at once when it has no work. The
    // completion handler sets ended_ however the coroutine finishes, an exception included.
    asio::co_spawn(io_, poll_jupiter_prices(std::move(jupiter), std::move(tokens_rx), std::move(events_tx), timing),
                   [this](std::exception_ptr) { ended_ = true; });
    thread_ = std::thread([this] { io_.run(); });
  }

  ~RunningPoller() {
    // The poller loops until its receiver is gone, so joining first would wait forever. Once the
    // coroutine ends, run() is out of work and the thread finishes.
    close_events();
    thread_.join();
  }

  void publish(TokenPairs pairs) { (void)tokens_.send(std::move(pairs)); }

  // The first `count` events, or what arrived within the limit.
  std::vector<std::string> events(std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    // received_ is kept between calls, so events(count) counts from the poller's start and not
    // from the previous call: a later events(6) returns the earlier events again. At the deadline
    // the result is just shorter, and the caller's comparison shows what is missing.
    while (received_.size() < count && Clock::now() < deadline) {
      if (auto event = events_.try_recv()) {
        received_.push_back(*event);
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < std::min(count, received_.size()); ++i) out.push_back(describe(received_[i]));
    return out;
  }
  std::vector<std::string> all_events() { return events(std::size_t(-1), 0ms); }
  // Holds what events() has fetched so far, so call that first.
  const std::vector<FeedEvent>& raw_events() const { return received_; }

  // Assigning an empty receiver destroys the old one, which closes the channel from the reading
  // side. The destructor does this again after a test has done so itself.
  void close_events() { events_ = platform::rt::Receiver<FeedEvent>(); }
  bool ended_within(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ended_ && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return ended_;
  }

 private:
  asio::io_context io_;
  std::thread thread_;
  // Written on the poller's thread and read by the waiting test, hence atomic; received_ is
  // touched by the test thread alone.
  std::atomic<bool> ended_{false};
  platform::rt::WatchSender<TokenPairs> tokens_;
  platform::rt::Receiver<FeedEvent> events_;
  std::vector<FeedEvent> received_;
};

// Reduces the requests to lines such as "buy mintA" and "sell mintA", in the order the server
// recorded them.
std::vector<std::string> mints_asked(const fakes::HttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    const std::string input = r.param("inputMint").value_or("");
    out.push_back(input == USDT_MINT ? "buy " + r.param("outputMint").value_or("") : "sell " + input);
  }
  return out;
}

std::vector<std::string> messages_starting(const platform::log::Capture& capture, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    // The target check keeps out lines that other components log while the capture is active.
    if (record.target == LOG_TARGET && record.message.starts_with(prefix)) out.push_back(record.message);
  }
  return out;
}

const Symbol A = make_symbol("AAA");
const Symbol B = make_symbol("BBB");
const Symbol C = make_symbol("CCC");

// The aggregator's documented quote reply, as recorded: the amount is read
// out of it and the request carries the documented parameters.
TEST(JupiterQuote, ReadsTheDocumentedReply) {
  fakes::HttpServer server;
  server.route("GET", "/swap/v1/quote",
               Reply::json(tolvane_core::testing::read_fixture("jupiter", "swap_v1_quote_response_doc.json")));
  auto jupiter = roomy_client(server);
  // The timeout belongs to the HTTP client, while the JupiterClient supplies the address.
  const platform::net::HttpClient http(platform::net::HttpClientOptions{}.with_timeout(5s));
  const std::string sol = "So11111111111111111111111111111111111111112";
  const std::string usdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
  auto out = tolvane_core::testing::run(quote_out_amount(http, *jupiter, sol, usdc, 100000000));
  ASSERT_TRUE(out.has_value()) << out.error().error.full();
  // Amounts are whole numbers in the smallest unit of the token: 17057460 is 17.05746 USDC at 6
  // decimals, for 0.1 SOL sent as 100000000.
  EXPECT_EQ(*out, 17057460u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].param("inputMint"), sol);
  EXPECT_EQ(requests[0].param("outputMint"), usdc);
  EXPECT_EQ(requests[0].param("amount"), "100000000");
}

TEST(JupiterPoller, ServesTheTokensInTurnAndReportsConnectedOnce) {
  fakes::HttpServer server;
  FakeQuotes quotes(server);
  quotes.set("mintA", {"2000000", "99500000"});   // 2 tokens of 6 decimals, 99.5 USDT back
  quotes.set("mintB", {"+4000000", "96000000"});  // a leading plus counts as its digits
  // At 9 decimals this is half a token: 100 USDT / 0.5 gives the ask of 200, and 100.2 / 0.5 a bid
  // of 200.4. A bid above the ask is passed on as it is.
  quotes.set("mintC", {"500000000", "100200000"});
  RunningPoller poller(
      roomy_client(server, "the-key"),
      {{A, JupToken{"mintA", 6, "A"}}, {B, JupToken{"mintB", 6, "B"}}, {C, JupToken{"mintC", 9, "C"}}});

  // 100 USDT buy 2 AAA, so the ask is 50; selling them returns 99.5, so the bid is 49.75. The
  // first quote goes out before the Connected status, and later quotes bring no further status.
  EXPECT_EQ(poller.events(6),
            (std::vector<std::string>{"quote AAA 49.75/50", "status Connected", "quote BBB 24/25",
                                      "quote CCC 200.4/200", "quote AAA 49.75/50", "quote BBB 24/25"}));
  const auto& first = std::get<QuoteEvent>(poller.raw_events().at(0));
  EXPECT_EQ(first.symbol, A);  // the published text itself
  EXPECT_EQ(first.quote.venue, Venue::Jupiter);
  EXPECT_EQ(first.quote.network_ms, std::nullopt);
  EXPECT_LE(first.quote.received, Clock::now());

  const auto seen = server.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/swap/v1/quote");
  EXPECT_EQ(seen[0].query, fmt::format("inputMint={}&outputMint=mintA&amount=100000000&slippageBps=50", USDT_MINT));
  // The way back sells exactly the amount the first leg yielded, 2000000 here, so the second
  // request can't be built before the first reply is read.
  EXPECT_EQ(seen[1].query, fmt::format("inputMint=mintA&outputMint={}&amount=2000000&slippageBps=50", USDT_MINT));
  EXPECT_EQ(seen[0].header("x-api-key"), "the-key");
  // Both legs of AAA are finished before BBB is asked.
  EXPECT_EQ(mints_asked(server).at(2), "buy mintB");
}

TEST(JupiterPoller, NoTokenNoRequestUntilTheListHasOne) {
  fakes::HttpServer server;
  FakeQuotes quotes(server);
  quotes.set("mintA", {"2000000", "99500000"});
  RunningPoller poller(roomy_client(server), {});

  // A fixed wait is needed, as the absence of requests gives nothing to wait for.
  std::this_thread::sleep_for(100ms);  // some ten ticks
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(poller.all_events().empty());

  // The running poller must pick up the new list by itself; it is not restarted.
  poller.publish({{A, JupToken{"mintA", 6, "A"}}});
  EXPECT_EQ(poller.events(2), (std::vector<std::string>{"quote AAA 49.75/50", "status Connected"}));
}

TEST(JupiterPoller, ARefusedTurnMovesOnToTheNextToken) {
  fakes::HttpServer server;
  FakeQuotes quotes(server);
  for (const char* mint : {"mintA", "mintB", "mintC"}) quotes.set(mint, {"2000000", "99500000"});

  // At 13 a minute a round needs the window empty. A's round fills it, B's
  // turn comes a second later and is refused, C's comes once A's requests
  // have left the window.
  const Clock::time_point start = Clock::now();
  // Shared and atomic because the clock function lives on inside the client and is called from the
  // poller's thread.
  auto turns = std::make_shared<std::atomic<int>>(0);
  JupiterOptions options;
  options.rpm = 13;
  options.base_url = server.base_url();
  options.clock.now = [start, turns] {
    // The time returned depends on how often the clock has been read, so one more read per turn
    // would shift the refusal away from BBB.
    const int turn = (*turns)++;
    return turn == 0 ? start : turn == 1 ? start + 1s : start + 61s;
  };
  RunningPoller poller(
      JupiterClient::create(std::move(options)),
      {{A, JupToken{"mintA", 6, "A"}}, {B, JupToken{"mintB", 6, "B"}}, {C, JupToken{"mintC", 6, "C"}}});

  // A refused turn produces no event at all: BBB is skipped without a Disconnected.
  EXPECT_EQ(poller.events(3),
            (std::vector<std::string>{"quote AAA 49.75/50", "status Connected", "quote CCC 49.75/50"}));
  // The exact list holds although the poller keeps running: from CCC's round on the clock stands
  // still at 61s, so the window stays full and further turns are refused.
  EXPECT_EQ(mints_asked(server), (std::vector<std::string>{"buy mintA", "sell mintA", "buy mintC", "sell mintC"}));
}

TEST(JupiterPoller, ZeroAmountsAreWarningsNotFailures) {
  // Created before the poller so that its first lines are captured too.
  platform::log::Capture capture;
  fakes::HttpServer server;
  FakeQuotes quotes(server);
  quotes.set("mintA", {"2000000", "99500000"});
  quotes.set("mintZ", {"0", "99500000"});   // nothing bought: the way back is not asked
  quotes.set("mintY", {"2000000", "1e6"});  // exponent notation counts as nothing
  const Symbol Z = make_symbol("ZZZ");
  const Symbol Y = make_symbol("YYY");
  RunningPoller poller(
      roomy_client(server),
      {{A, JupToken{"mintA", 6, "A"}}, {Z, JupToken{"mintZ", 6, "Z"}}, {Y, JupToken{"mintY", 6, "Y"}}});

  // ZZZ and YYY leave no trace among the events; in particular no Disconnected appears between the
  // quotes of AAA.
  EXPECT_EQ(poller.events(4), (std::vector<std::string>{"quote AAA 49.75/50", "status Connected", "quote AAA 49.75/50",
                                                        "quote AAA 49.75/50"}));
  const auto asked = mints_asked(server);
  ASSERT_GE(asked.size(), 5u);
  // Just the first five, one pass over the three tokens, are fixed; how far the next passes have
  // got depends on timing. mintZ has no sale because there is nothing to sell.
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 5),
            (std::vector<std::string>{"buy mintA", "sell mintA", "buy mintZ", "buy mintY", "sell mintY"}));
  EXPECT_TRUE(capture.contains(platform::log::Level::Warn, "Jupiter: no usable quote for ZZZ"));
  EXPECT_TRUE(capture.contains(platform::log::Level::Warn, "Jupiter: no usable quote for YYY"));
  EXPECT_TRUE(messages_starting(capture, "Jupiter quote failed").empty());
}

TEST(JupiterPoller, AClientErrorIsTheTokensFaultNotTheVenues) {
  platform::log::Capture capture;
  fakes::HttpServer server;
  FakeQuotes quotes(server);
  quotes.set("mintA", {"2000000", "99500000"});
  // The amounts are never served, since the 400 ends the turn at the first leg.
  quotes.set("mintB", {"", "", Reply::json(R"({"error":"Could not find any route"})", 400)});
  RunningPoller poller(roomy_client(server), {{A, JupToken{"mintA", 6, "A"}}, {B, JupToken{"mintB", 6, "B"}}});

  EXPECT_EQ(poller.events(4), (std::vector<std::string>{"quote AAA 49.75/50", "status Connected", "quote AAA 49.75/50",
                                                        "quote AAA 49.75/50"}));
  const auto lines = messages_starting(capture, "Jupiter: BBB: ");
  // BBB has its turn between those of AAA, so by the third AAA quote it has failed twice.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("400 Bad Request"), std::string::npos) << lines[0];
  EXPECT_TRUE(messages_starting(capture, "Jupiter quote failed").empty());
}

TEST(JupiterPoller, FailuresOfTheVenueDisconnectOnce) {
  platform::log::Capture capture;
  fakes::HttpServer server;
  // The replies are served in order and the last one repeats. The first two are valid JSON with an
  // outAmount that is a number or missing, the third is a server error, and the fourth answers
  // both legs of the turn that works.
  server.route("GET", "/swap/v1/quote",
               {Reply::json(R"({"outAmount":2000000})"), Reply::json(R"({"inAmount":"5"})"), Reply::text("down", 502),
                Reply::json(R"({"outAmount":"2000000"})")});
  RunningPoller poller(roomy_client(server), {{A, JupToken{"mintA", 6, "A"}}});

  // Three failures give one Disconnected, and it comes even though the venue was never connected.
  // The repeated 2000000 means 2 tokens bought and 2 USDT back: ask 100 / 2 = 50, bid 2 / 2 = 1.
  EXPECT_EQ(poller.events(3), (std::vector<std::string>{"status Disconnected", "quote AAA 1/50", "status Connected"}));
  const auto lines = messages_starting(capture, "Jupiter quote failed: ");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("error decoding response body"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("error decoding response body"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("502 Bad Gateway"), std::string::npos) << lines[2];
  // Only a 429 starts a pause; these failures are retried at the normal tick.
  EXPECT_TRUE(messages_starting(capture, "Jupiter rate limit").empty());
}

TEST(JupiterPoller, ASlowReplyTimesOutAsAVenueFailure) {
  platform::log::Capture capture;
  fakes::HttpServer server;
  server.route("GET", "/swap/v1/quote",
               {Reply::json(R"({"outAmount":"2000000"})").after(2s), Reply::json(R"({"outAmount":"2000000"})")});
  JupiterPollTiming timing = short_timing();
  // Well below the 2s delay of the first reply, so that request must time out; the second reply
  // comes at once and then serves both legs.
  timing.request_timeout = 100ms;
  RunningPoller poller(roomy_client(server), {{A, JupToken{"mintA", 6, "A"}}}, timing);

  EXPECT_EQ(poller.events(3), (std::vector<std::string>{"status Disconnected", "quote AAA 1/50", "status Connected"}));
  const auto lines = messages_starting(capture, "Jupiter quote failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("operation timed out"), std::string::npos) << lines[0];
}

TEST(JupiterPoller, RateLimitPausesDoubleToTheirCapAndResetOnSuccess) {
  platform::log::Capture capture;
  fakes::HttpServer server;
  const Reply limited = Reply::json(R"({"error":"Rate limit exceeded"})", 429);
  const Reply bought = Reply::json(R"({"outAmount":"2000000"})");
  const Reply sold = Reply::json(R"({"outAmount":"99500000"})");
  // Four refusals walk the pause from 20ms through 40ms to the cap of 80ms, where it stays instead
  // of growing to 160ms. The successful round resets it, so the fifth refusal waits 20ms again.
  const std::vector<Reply> script = {limited, limited, limited, limited, bought, sold, limited, bought, sold};
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
  server.route_handler("GET", "/swap/v1/quote", [&](const fakes::RecordedRequest&) {
    std::lock_guard lock(mutex);
    arrivals.push_back(Clock::now());
    // After the nine scripted replies the tenth request is a purchase and the eleventh a sale, so
    // even counts buy.
    return arrivals.size() <= script.size() ? script[arrivals.size() - 1] : (arrivals.size() % 2 == 0 ? bought : sold);
  });
  RunningPoller poller(roomy_client(server), {{A, JupToken{"mintA", 6, "A"}}});

  EXPECT_EQ(poller.events(7), (std::vector<std::string>{"status Disconnected", "quote AAA 49.75/50", "status Connected",
                                                        "status Disconnected", "quote AAA 49.75/50", "status Connected",
                                                        "quote AAA 49.75/50"}));
  EXPECT_EQ(messages_starting(capture, "Jupiter rate limit: "),
            (std::vector<std::string>{"Jupiter rate limit: pausing 20ms", "Jupiter rate limit: pausing 40ms",
                                      "Jupiter rate limit: pausing 80ms", "Jupiter rate limit: pausing 80ms",
                                      "Jupiter rate limit: pausing 20ms"}));
  const auto failed = messages_starting(capture, "Jupiter quote failed: ");
  // A 429 is logged as a failed quote as well as a pause, hence five of each.
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_NE(failed[0].find("429 Too Many Requests"), std::string::npos) << failed[0];

  // The poller is still running and its handler may be appending to arrivals.
  std::lock_guard lock(mutex);
  ASSERT_GE(arrivals.size(), 7u);
  const std::chrono::milliseconds pauses[] = {20ms, 40ms, 80ms, 80ms};
  // Only lower bounds are checked: a loaded machine may stretch the gaps, but a request before the
  // pause is over is an error.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_GE(arrivals[i + 1] - arrivals[i], pauses[i]) << i;
  EXPECT_GE(arrivals[7] - arrivals[6], 20ms);
}

TEST(JupiterPoller, EndsWhenTheMarketStopsListening) {
  fakes::HttpServer server;
  FakeQuotes quotes(server);
  quotes.set("mintA", {"2000000", "99500000"});
  {
    RunningPoller idle(roomy_client(server), {});
    // Without tokens the poller has nothing to send, so it must notice the closed channel without
    // a failed send.
    idle.close_events();
    EXPECT_TRUE(idle.ended_within(5s));
  }
  {
    RunningPoller busy(roomy_client(server), {{A, JupToken{"mintA", 6, "A"}}});
    // Waits for a first quote so that the channel closes while rounds are under way.
    EXPECT_EQ(busy.events(1).size(), 1u);
    busy.close_events();
    EXPECT_TRUE(busy.ended_within(5s));
  }
}

}  // namespace
