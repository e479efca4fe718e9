/*
 * Runs the token search over real HTTP against a local fake server and checks both the request
 * sent and the result returned. lookup_token takes the address and key from a JupiterClient, sends
 * through the HttpClient it is given and returns a token, nothing, or an error. search_token wraps
 * the same outcome in a TokenLookup and sends it on a channel. The server must have its route
 * before the coroutine is run, and its recorded requests are read afterwards.
 */
#include <gtest/gtest.h>

#include "core/search_token.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/channel.hpp"
#include "tests/core/rest_fixtures.hpp"
#include "tests/fakes/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using platform::net::HttpClient;
using platform::net::HttpClientOptions;
using tolvane_core::jupiter::JupiterClient;
using tolvane_core::jupiter::JupiterOptions;
using tolvane_core::market::JupToken;
using tolvane_core::market::TokenLookup;
using tolvane_core::market::TokenLookupResult;
using tolvane_core::testing::market_http;
using tolvane_core::testing::read_fixture;
using tolvane_core::testing::run;

// Points the client at the fake server. Setting base_url explicitly keeps the tests off the public
// endpoint, whether or not a key is given.
std::shared_ptr<JupiterClient> client_of(const fakes::HttpServer& server, std::optional<std::string> key = {}) {
  JupiterOptions options;
  options.api_key = std::move(key);
  options.base_url = server.base_url();
  return JupiterClient::create(std::move(options));
}

// The token expected from the documented reply, shared by the tests that serve that fixture.
const JupToken jup{"JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN", 6, "Jupiter"};

TEST(SearchToken, AsksTheSearchWithTheSymbolAndTheKey) {
  fakes::HttpServer server;
  server.route("GET", "/tokens/v2/search",
               Reply::json(read_fixture("jupiter", "tokens_v2_search_response_doc.json")));
  // The spaces around the key must be gone by the time it becomes a header value, as the last
  // check of this test shows.
  auto jupiter = client_of(server, " key-1 ");

  auto result = run(tolvane_core::market::lookup_token("JUP", jupiter, market_http()));
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(*result, jup);
  // The lookup counts against the client's request budget, so searches and other calls on the same
  // client share one rate.
  EXPECT_EQ(jupiter->requests_in_window(), 1u);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/tokens/v2/search");
  EXPECT_EQ(seen[0].query, "query=JUP");
  EXPECT_EQ(seen[0].header("x-api-key"), "key-1");
}

// An empty array is a successful answer with no token, distinct from an error. The symbol contains
// "&" and a space, which unencoded would split or break the query; the decoded parameter must come
// back whole.
TEST(SearchToken, KeylessSendsNoKeyAndEncodesTheQuery) {
  fakes::HttpServer server;
  server.route("GET", "/tokens/v2/search", Reply::json("[]"));
  auto result = run(tolvane_core::market::lookup_token("A&B C", client_of(server), market_http()));
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(*result, std::nullopt);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].param("query"), "A&B C");
  EXPECT_FALSE(seen[0].header("x-api-key"));
}

// Covers three stages at which a lookup can fail: sending, the HTTP status and decoding. A reply
// has to be one complete JSON array, so trailing text fails even though "[]" alone would be
// accepted.
TEST(SearchToken, FailuresAreErrors) {
  const struct {
    const char* name;
    Reply reply;
    std::string_view text;  // part of the error's full text
  } cases[] = {
      {"client error", Reply::json(R"({"error":"bad"})", 400), "HTTP status client error (400 Bad Request)"},
      {"rate limit", Reply::json("{}", 429), "429 Too Many Requests"},
      {"server error", Reply::text("oops", 503), "HTTP status server error (503 Service Unavailable)"},
      {"an object instead of an array", Reply::json(R"({"tokens":[]})"), "error decoding response body"},
      {"malformed", Reply::json("[{]"), "error decoding response body"},
      {"text after the array", Reply::json("[] []"), "error decoding response body"},
      {"connection dropped", Reply::dropped(), "error sending request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row starts the request count at zero and leaves no connection over
    // from the row before.
    fakes::HttpServer server;
    server.route("GET", "/tokens/v2/search", c.reply);
    auto result = run(tolvane_core::market::lookup_token("JUP", client_of(server), market_http()));
    ASSERT_FALSE(result);
    // Searches the full text because the expected part may sit in an underlying cause rather than
    // in the outer message.
    EXPECT_NE(result.error().full().find(c.text), std::string::npos) << result.error().full();
    EXPECT_EQ(server.request_count(), 1u);  // never retried
  }
}

TEST(SearchToken, TheMarketsClientTimesOut) {
  fakes::HttpServer server;
  server.route("GET", "/tokens/v2/search", Reply::json("[]").after(3s));
  // The 100 ms limit belongs to the HttpClient passed in, well below the 3 s the reply is held
  // back, so the lookup must give up on that client's terms.
  const HttpClient short_client(HttpClientOptions{}.with_timeout(100ms));
  auto result = run(tolvane_core::market::lookup_token("JUP", client_of(server), short_client));
  ASSERT_FALSE(result);
  EXPECT_EQ(platform::net::http_error_kind(result.error()), platform::net::HttpErrorKind::Timeout);
}

TEST(SearchToken, SendsExactlyOneResultWithTheSymbolUnchanged) {
  fakes::HttpServer server;
  server.route("GET", "/tokens/v2/search",
               Reply::json(read_fixture("jupiter", "tokens_v2_search_response_doc.json")));
  // Room for eight means a second, unwanted result would fit in the channel and be caught by the
  // last check.
  auto [tx, rx] = platform::rt::channel<TokenLookup>(8);

  run(tolvane_core::market::search_token("JUP", client_of(server), market_http(), tx));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->symbol, "JUP");
  ASSERT_TRUE(first->result);
  EXPECT_EQ(*first->result, jup);
  EXPECT_FALSE(rx.try_recv());
}

// A failed lookup still produces a message. The symbol comes along with it, so the receiver can
// tell which search failed instead of waiting for an answer.
TEST(SearchToken, AnErrorTravelsInTheResult) {
  fakes::HttpServer server;
  server.route("GET", "/tokens/v2/search", Reply::text("down", 500));
  auto [tx, rx] = platform::rt::channel<TokenLookup>(8);

  run(tolvane_core::market::search_token("XYZ", client_of(server), market_http(), tx));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->symbol, "XYZ");
  // first is the received message and is present; the result inside it holds the error.
  EXPECT_FALSE(first->result);
}

// With the receiver destroyed, the send cannot be delivered. The coroutine must then simply
// finish: run has to return without throwing, after the one request was made.
TEST(SearchToken, EndsWhenTheMarketIsGone) {
  fakes::HttpServer server;
  server.route("GET", "/tokens/v2/search", Reply::json("[]"));
  auto [tx, rx] = platform::rt::channel<TokenLookup>(1);
  { auto gone = std::move(rx); }
  run(tolvane_core::market::search_token("JUP", client_of(server), market_http(), tx));
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
