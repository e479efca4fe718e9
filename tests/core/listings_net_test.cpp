/*
 * Checks how the state of a coin on Gate is worked out from two HTTP replies, one for the currency
 * and one for its USDT pair, against a local fake server. The currency is asked first; if it is
 * unknown or its request fails, the pair is not asked. Otherwise both replies are combined into
 * one GateListing, or into an error. check_gate_listing wraps that result with its symbol and
 * sends it on a channel. The table tests install routes through the fixture's check method, which
 * also resets the recorded requests.
 */
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/listings_check.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/channel.hpp"
#include "tests/core/rest_fixtures.hpp"
#include "tests/fakes/http_server.hpp"

namespace {

using namespace tolvane_core::listings;
using fakes::Reply;
using tolvane_core::testing::market_http;
using tolvane_core::testing::read_fixture;
using tolvane_core::testing::run;

// Whole seconds since the Unix epoch, the unit in which these tests write buy_start.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds a currency reply in which just the two flags vary. The doubled braces are literal ones
// for fmt, and a bool prints as true or false, which is a JSON boolean.
std::string currency(bool delisted, bool deposit_disabled) {
  return fmt::format(
      R"({{"currency":"XYZ","name":"Xyz","delisted":{},"withdraw_disabled":false,"withdraw_delayed":false,)"
      R"("deposit_disabled":{},"trade_disabled":false,"chain":"XYZ"}})",
      delisted, deposit_disabled);
}

// The status is inserted without JSON escaping, so it must be plain text. A buy_start of 0 stands
// for no opening time.
std::string pair(std::string_view status, std::int64_t buy_start) {
  return fmt::format(
      R"({{"id":"XYZ_USDT","base":"XYZ","quote":"USDT","trade_status":"{}","sell_start":0,"buy_start":{}}})", status,
      buy_start);
}

// The label in the body, rather than the 400 alone, marks these replies as "does not exist"; other
// replies with status 400 are errors.
const Reply no_currency = Reply::json(R"({"label":"INVALID_CURRENCY","message":"Currency XYZ not found"})", 400);
const Reply no_pair = Reply::json(R"({"label":"INVALID_CURRENCY_PAIR","message":"Invalid currency pair"})", 400);

constexpr std::string_view CURRENCY_PATH = "/api/v4/spot/currencies/XYZ";
constexpr std::string_view PAIR_PATH = "/api/v4/spot/currency_pairs/XYZ_USDT";

class GateCheck : public testing::Test {
 protected:
  // Runs one lookup with exactly the given replies. Clearing the routes and the recorded requests
  // first makes the paths and counts belong to this call alone, so a test can call it in a loop on
  // one server. A reply left out gets no route.
  GateListingResult check(std::optional<Reply> currency_reply, std::optional<Reply> pair_reply = std::nullopt) {
    server.clear_routes();
    server.clear_requests();
    if (currency_reply) server.route("GET", std::string(CURRENCY_PATH), *currency_reply);
    if (pair_reply) server.route("GET", std::string(PAIR_PATH), *pair_reply);
    return run(fetch_gate_listing("XYZ", market_http(), root()));
  }
  // The API root is passed in explicitly here, so these lookups do not depend on the environment
  // variable.
  std::string root() const { return server.url("/api/v4"); }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }

  fakes::HttpServer server;
};

// A delisted coin stays delisted even if its pair is tradable. Without a pair, the coin counts as
// added and the flag is the opposite of deposit_disabled. With a pair, it is trading only if the
// status is exactly "tradable" or "buyable" and the opening time is not ahead; otherwise the pair
// counts as added, with the opening time if there is one.
TEST_F(GateCheck, Decisions) {
  // An hour leaves ample room for the table to run while the opening is still in the future. The
  // same number must come back unchanged in PairAdded.
  const std::int64_t in_an_hour = unix_now() + 3600;
  const struct {
    const char* name;
    Reply currency;
    std::optional<Reply> pair;
    GateListing expected;
  } cases[] = {
      {"delisted with a trading pair",
       Reply::json(currency(true, false)),
       Reply::json(pair("tradable", 0)),
       {Delisted{}}},
      {"coin added, deposits open", Reply::json(currency(false, false)), no_pair, {CoinAdded{true}}},
      {"coin added, deposits closed",
       Reply::json(currency(false, true)),
       Reply::json(R"({"label":"INVALID_CURRENCY_PAIR"})", 404),
       {CoinAdded{false}}},
      {"pair added, buying opens in an hour",
       Reply::json(currency(false, false)),
       Reply::json(pair("tradable", in_an_hour)),
       {PairAdded{in_an_hour}}},
      {"pair added, no opening time",
       Reply::json(currency(false, false)),
       Reply::json(pair("untradable", 0)),
       {PairAdded{}}},
      {"trading, the documented pair",
       Reply::json(currency(false, false)),
       Reply::json(read_fixture("gate", "rest_spot_currency_pair_eth_usdt.json")),
       {PairTrading{}}},
      {"buyable counts as trading",
       Reply::json(currency(false, true)),
       Reply::json(pair("buyable", 0)),
       {PairTrading{}}},
      {"a capital letter does not",
       Reply::json(currency(false, false)),
       Reply::json(pair("Tradable", 0)),
       {PairAdded{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check(c.currency, c.pair);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(*result, c.expected);
    // Both requests are made in this order for each row, even for a delisted coin, whose pair does
    // not alter the answer.
    EXPECT_EQ(paths(), (std::vector<std::string>{std::string(CURRENCY_PATH), std::string(PAIR_PATH)}));
  }
}

// A tradable pair is on offer, so asking for it anyway would show up in the paths. INVALID_KEY
// with a 404 is read as not listed, just like INVALID_CURRENCY with a 400.
TEST_F(GateCheck, UnknownCurrencyAsksNothingMore) {
  for (const Reply& reply : {no_currency, Reply::json(R"({"label":"INVALID_KEY","message":"x"})", 404)}) {
    auto result = check(reply, Reply::json(pair("tradable", 0)));
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(*result, GateListing{NotListed{}});
    EXPECT_EQ(paths(), (std::vector<std::string>{std::string(CURRENCY_PATH)}));
  }
}

// The short text reports the deposit state, which is what CoinAdded carries.
TEST_F(GateCheck, CoinAddedReadsAsDepositsOpen) {
  auto result = check(Reply::json(currency(false, false)), no_pair);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->short_text(), "Gate: deposits open");
}

// A status in the 400s is an error unless its body has a label that means not found; a bare 404
// with HTML is therefore not "not listed". The message joins URL, status and body. In the body,
// control characters become spaces and the text is cut at 200 characters plus an ellipsis. The
// long row has 21 characters before the z's, so 179 of them fit. An empty body leaves the space
// after the status in place.
TEST_F(GateCheck, FourHundredsOtherThanNotFoundNameUrlStatusAndBody) {
  // The rows share one server, so its address stays the same and can be built into the expected
  // messages.
  const std::string url = server.url(CURRENCY_PATH);
  const std::string limit_body = R"({"label":"TOO_MANY_REQUESTS","message":"Request Rate limit Exceeded"})";
  const struct {
    const char* name;
    Reply reply;
    std::string message;
  } cases[] = {
      {"rate limit", Reply::json(limit_body, 429), url + ": 429 Too Many Requests " + limit_body},
      {"not JSON", Reply::text("<html>nope</html>", 404), url + ": 404 Not Found <html>nope</html>"},
      {"label of another kind", Reply::json(R"({"label":"FORBIDDEN"})", 403),
       url + R"(: 403 Forbidden {"label":"FORBIDDEN"})"},
      {"label not a string", Reply::json(R"({"label":7})", 400), url + R"(: 400 Bad Request {"label":7})"},
      {"empty body", Reply::status_only(400), url + ": 400 Bad Request "},
      {"a long body with control characters", Reply::text("line one\nline two\x1b[2J" + std::string(400, 'z'), 400),
       url + ": 400 Bad Request line one line two [2J" + std::string(200 - 21, 'z') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check(c.reply, Reply::json(pair("tradable", 0)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    // The error must end the lookup before the pair is requested.
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// Covers server errors, replies of the wrong shape and lost connections. The flags and times are
// not converted: "false" or "1516378650" as a string is a decoding error. A failing pair request
// fails the whole lookup, even for a coin already known to be delisted, so the caller gets no
// half-checked answer.
TEST_F(GateCheck, OtherFailures) {
  const struct {
    const char* name;
    Reply currency;
    std::optional<Reply> pair;
    std::string_view text;  // part of the error's full text
    std::size_t requests;   // 0: not checked
  } cases[] = {
      {"currency 500", Reply::text("down", 500), std::nullopt, "HTTP status server error (500 Internal Server Error)",
       1},
      {"currency 503", Reply::text("busy", 503), std::nullopt, "503 Service Unavailable", 1},
      {"currency without deposit_disabled", Reply::json(R"({"currency":"XYZ","delisted":false})"), std::nullopt,
       "error decoding response body", 1},
      {"currency delisted as a string", Reply::json(R"({"delisted":"false","deposit_disabled":false})"), std::nullopt,
       "error decoding response body", 1},
      {"currency not JSON", Reply::text("hello"), std::nullopt, "error decoding response body", 1},
      {"currency as a list", Reply::json("[" + currency(false, false) + "]"), std::nullopt,
       "error decoding response body", 1},
      {"a delisted coin whose pair fails", Reply::json(currency(true, false)), Reply::text("down", 502),
       "502 Bad Gateway", 2},
      {"pair buy_start as a string", Reply::json(currency(false, false)),
       Reply::json(R"({"trade_status":"tradable","buy_start":"1516378650"})"), "error decoding response body", 2},
      {"pair without trade_status", Reply::json(currency(false, false)), Reply::json(R"({"buy_start":0})"),
       "error decoding response body", 2},
      {"pair 429", Reply::json(currency(false, false)), Reply::json(R"({"label":"TOO_MANY_REQUESTS"})", 429),
       "429 Too Many Requests", 2},
      // libcurl itself retries once when a reused connection dies unanswered.
      {"connection dropped", Reply::dropped(), std::nullopt, "error sending request", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check(c.currency, c.pair);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().full().find(c.text), std::string::npos) << result.error().full();
    // The dropped connection has no fixed count, as the note in its row explains.
    if (c.requests != 0) {
      EXPECT_EQ(server.request_count(), c.requests);
    }
  }
}

// The symbol is encoded as one path segment: "/", "?" and "#" become %2F, %3F and %23. Left as
// they are, the slash would add a segment and the question mark would start a query, so another
// resource would be asked.
TEST_F(GateCheck, TheSymbolStaysInsideItsPathSegment) {
  // The handler takes any path below the prefix, so a wrongly encoded one is recorded and shown by
  // the path check instead of missing its route. Its "unknown currency" answer also keeps the
  // lookup to one request.
  server.route_handler(
      "GET", "/api/v4/spot/",
      [](const fakes::RecordedRequest&) { return Reply::json(R"({"label":"INVALID_CURRENCY"})", 400); },
      /*prefix=*/true);
  auto result = run(fetch_gate_listing("A/B?c#d", market_http(), root()));
  ASSERT_TRUE(result) << result.error().full();
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v4/spot/currencies/A%2FB%3Fc%23d");
  EXPECT_EQ(seen[0].query, "");
}

TEST_F(GateCheck, CheckSendsOneResultOnTheRootOfTheVariable) {
  server.route("GET", std::string(CURRENCY_PATH), Reply::json(currency(false, false)));
  server.route("GET", std::string(PAIR_PATH), Reply::json(pair("tradable", 0)));
  // Without a root argument, check_gate_listing takes it from this variable, so it must be set
  // before the coroutine runs.
  setenv(GATE_API_URL_VARIABLE, root().c_str(), 1);
  auto [tx, rx] = platform::rt::channel<ListingCheck>(64);
  const auto symbol = tolvane_core::feeds::make_symbol("XYZ");

  run(check_gate_listing(symbol, market_http(), tx));
  // Removed before the assertions, because a failed ASSERT leaves the test at once and would hand
  // the variable on to later tests.
  unsetenv(GATE_API_URL_VARIABLE);

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->symbol, symbol);  // the very same shared text
  ASSERT_TRUE(first->result) << first->result.error().full();
  EXPECT_EQ(*first->result, GateListing{PairTrading{}});
  // The channel has room for 64, so a second result would have been stored and found here.
  EXPECT_FALSE(rx.try_recv());
}

// With the root given as the last argument, the variable need not be set. NotListed arrives as an
// ordinary result, not as an error.
TEST_F(GateCheck, CheckOnAGivenRoot) {
  server.route("GET", std::string(CURRENCY_PATH), no_currency);
  auto [tx, rx] = platform::rt::channel<ListingCheck>(64);
  const auto symbol = tolvane_core::feeds::make_symbol("XYZ");

  run(check_gate_listing(symbol, market_http(), tx, root()));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->symbol, symbol);
  ASSERT_TRUE(first->result) << first->result.error().full();
  EXPECT_EQ(*first->result, GateListing{NotListed{}});
}

// The receiver is destroyed before the check starts, so its result cannot be delivered. The
// coroutine must still return normally after its single request, and the unknown currency keeps it
// to one.
TEST_F(GateCheck, CheckEndsWhenTheMarketIsGone) {
  server.route("GET", std::string(CURRENCY_PATH), no_currency);
  setenv(GATE_API_URL_VARIABLE, root().c_str(), 1);
  auto [tx, rx] = platform::rt::channel<ListingCheck>(1);
  { auto gone = std::move(rx); }
  run(check_gate_listing(tolvane_core::feeds::make_symbol("XYZ"), market_http(), tx));
  unsetenv(GATE_API_URL_VARIABLE);
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
