/*
 * Checks the parts of the HTTP layer that need no server: percent-encoding, query building,
 * request builders, header lookup, status errors and the sorting of errors into kinds. Expected
 * values are exact strings, since the kind of an error is read back from its message and causes.
 * Rewording an error can therefore change its kind as well as its text. The client tests send
 * requests that must be rejected locally, so nothing has to listen at the addresses they use.
 */
#include "platform/net/http.hpp"

#include <gtest/gtest.h>

#include "platform/net/url.hpp"

namespace platform::net {
namespace {

TEST(PercentEncoding, PathSegmentTable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Dots are escaped only when they make up the whole segment, because "." and ".." are path steps
  // in a URL. "..." is an ordinary name, and "../admin" keeps its dots since the escaped slash
  // already makes it one segment, "..%2Fadmin".
  const Case cases[] = {
      // ordinary symbols stay as they are
      {"BTC", "BTC"},
      {"1INCH", "1INCH"},
      {"btc_usdt", "btc_usdt"},
      {"a.b-c~d", "a.b-c~d"},
      {"", ""},
      // anything that could change the URL's shape is escaped
      {"A/B", "A%2FB"},
      {"x?y#z", "x%3Fy%23z"},
      {"100%", "100%25"},
      {"a b", "a%20b"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"../admin", "..%2Fadmin"},
      {"\r\n", "%0D%0A"},
      {"\xC3\x84X", "%C3%84X"},  // UTF-8 bytes one by one, upper-case hex
  };
  // The input is printed on a mismatch, and EXPECT lets the remaining rows run after one fails.
  for (const auto& c : cases) EXPECT_EQ(percent_encode_path_segment(c.in), c.out) << c.in;
}

TEST(PercentEncoding, QueryTable) {
  EXPECT_EQ(percent_encode_query("SOL"), "SOL");
  EXPECT_EQ(percent_encode_query("SOL USDT"), "SOL%20USDT");
  EXPECT_EQ(percent_encode_query("a+b=c&d#e"), "a%2Bb%3Dc%26d%23e");
  EXPECT_EQ(percent_encode_query("So11111111111111111111111111111111111111112"),
            "So11111111111111111111111111111111111111112");
  // The percent sign is itself escaped, so encoding is not idempotent: encoding "%2F" again would
  // give "%252F". Callers must pass raw values.
  EXPECT_EQ(percent_encode_query("/?%"), "%2F%3F%25");
}

TEST(PercentEncoding, DecodeReversesAndKeepsBrokenEscapes) {
  EXPECT_EQ(percent_decode("a%20b%2Bc"), "a b+c");
  // Reading a plus as a space is opt-in. The encoder writes a space as %20 and a plus as %2B, so
  // the default mode is the one that reverses it.
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // Neither "%zz", which has no hex digits, nor "%4", cut off after one digit, is an escape. Both
  // are copied through unchanged instead of failing the whole decode.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode(percent_encode_query("x y&z\xC3\x84")), "x y&z\xC3\x84");
}

TEST(PercentEncoding, AppendQueryKeepsExistingQueryAndFragment) {
  std::string url = "http://h/p";
  append_query(url, "query", "SOL USDT");
  EXPECT_EQ(url, "http://h/p?query=SOL%20USDT");
  // The URL is edited in place and the separator depends on what is already there: the first call
  // had no query and added "?", this one finds a query and adds "&".
  append_query(url, "n", "1");
  EXPECT_EQ(url, "http://h/p?query=SOL%20USDT&n=1");

  // A fragment ends the URL, so the new pair must go in before "#". Appended at the very end,
  // "b=2" would become part of the fragment and never reach the server.
  std::string with_fragment = "http://h/p?a=1#top";
  append_query(with_fragment, "b", "2");
  EXPECT_EQ(with_fragment, "http://h/p?a=1&b=2#top");

  std::string bare = "http://h/p?";
  append_query(bare, "a", "1");
  EXPECT_EQ(bare, "http://h/p?a=1");
}

TEST(HttpRequest, BuildersOnTemporariesAndNamedRequests) {
  auto r = HttpRequest::post("http://h/rpc")
               .with_header("Content-Type", "text/plain")
               .with_json(R"({"a":1})")
               .with_query("q", "a b")
               .with_timeout(std::chrono::milliseconds(1500));
  EXPECT_EQ(r.method, HttpMethod::Post);
  EXPECT_EQ(r.url, "http://h/rpc?q=a%20b");
  ASSERT_EQ(r.headers.size(), 1u);  // with_json replaced the earlier Content-Type
  EXPECT_EQ(r.headers[0], (HttpHeader{"Content-Type", "application/json"}));
  EXPECT_EQ(r.body, std::optional<std::string>(R"({"a":1})"));
  EXPECT_EQ(r.timeout, std::chrono::milliseconds(1500));

  auto g = HttpRequest::get("http://h/");
  // The builders change a named request itself, so the returned value can be ignored. with_header
  // appends even when the name is present, unlike with_json, which replaces Content-Type. That
  // leaves two "a" headers here.
  g.with_header("a", "1").with_header("a", "2");
  EXPECT_EQ(g.headers.size(), 2u);
  EXPECT_FALSE(g.body.has_value());
}

TEST(HttpResponse, HeaderLookupIgnoresCase) {
  HttpResponse r;
  // Two entries differ only in case, so the lookup below also fixes which one wins: the first in
  // order, "30", not "99".
  r.headers = {{"Content-Type", "application/json"}, {"Retry-After", "30"}, {"retry-after", "99"}};
  EXPECT_EQ(r.header("retry-after"), std::optional<std::string_view>("30"));
  EXPECT_EQ(r.header("CONTENT-TYPE"), std::optional<std::string_view>("application/json"));
  EXPECT_EQ(r.header("X-Missing"), std::nullopt);
}

TEST(HttpStatus, ReasonPhrasesAndStatusErrors) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(599), "");

  HttpResponse not_found{404, "nope", {}, "https://h/x"};
  EXPECT_EQ(status_error(not_found).full(), "HTTP status client error (404 Not Found) for url (https://h/x)");
  HttpResponse busy{503, "", {}, "https://h/y"};
  EXPECT_EQ(fmt::format("{:#}", status_error(busy)),
            "HTTP status server error (503 Service Unavailable) for url (https://h/y)");
  // 599 has no reason phrase, so the parentheses hold the number alone, without a trailing space.
  // The 5xx range still makes it a server error.
  HttpResponse odd{599, "", {}, "https://h/z"};
  EXPECT_EQ(status_error(odd).message, "HTTP status server error (599) for url (https://h/z)");

  // A 2xx response is handed back as the value, while a 4xx one becomes an error whose kind is
  // Status.
  auto ok = error_for_status(HttpResponse{204, "", {}, "u"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 204);
  auto bad = error_for_status(not_found);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(http_error_kind(bad.error()), HttpErrorKind::Status);
}

TEST(HttpErrorKind, ReadFromTheTextsAndSurvivesContext) {
  Error timeout("error sending request for url (http://h/)", {"Operation timed out after 5 ms", "operation timed out"});
  EXPECT_EQ(http_error_kind(timeout), HttpErrorKind::Timeout);
  // Adding context puts a new message in front, so the kind has to be found among the causes too,
  // not just in the outermost text.
  EXPECT_EQ(http_error_kind(timeout.context("token lookup failed")), HttpErrorKind::Timeout);

  Error refused("error sending request for url (http://h/)", {"Failed to connect", "connection refused"});
  EXPECT_EQ(http_error_kind(refused), HttpErrorKind::Refused);

  // A send failure whose cause matches no more specific kind falls back to Transport.
  Error other("error sending request for url (http://h/)", {"Empty reply from server"});
  EXPECT_EQ(http_error_kind(other), HttpErrorKind::Transport);

  Error too_large("error decoding response body", {"response body is larger than the limit of 10 bytes"});
  EXPECT_EQ(http_error_kind(too_large), HttpErrorKind::BodyTooLarge);

  // An error from elsewhere, here JSON parsing, has no HTTP kind at all, which keeps it apart from
  // Transport.
  EXPECT_EQ(http_error_kind(Error("expected a JSON object at line 1 column 1")), std::nullopt);
}

TEST(HttpClient, InvalidRequestsFailBeforeAnythingIsSent) {
  HttpClient client;
  auto bad_scheme = client.send_blocking(HttpRequest::get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(bad_scheme.has_value());
  EXPECT_EQ(http_error_kind(bad_scheme.error()), HttpErrorKind::InvalidRequest);
  EXPECT_EQ(bad_scheme.error().message, "invalid request for url (ftp://127.0.0.1/x)");

  auto no_scheme = client.send_blocking(HttpRequest::get("127.0.0.1/x"));
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_EQ(http_error_kind(no_scheme.error()), HttpErrorKind::InvalidRequest);

  // A CR LF inside a header value would end the line and start a second header, "X-B: 2", so the
  // request must be rejected whole. The kind proves the check came first: a failed connection
  // would be reported as another kind, such as Refused.
  auto line_break = client.send_blocking(HttpRequest::get("http://127.0.0.1:9/x").with_header("X-A", "1\r\nX-B: 2"));
  ASSERT_FALSE(line_break.has_value());
  EXPECT_EQ(http_error_kind(line_break.error()), HttpErrorKind::InvalidRequest);

  // A header name is a token in HTTP and cannot contain a space.
  auto bad_name = client.send_blocking(HttpRequest::get("http://127.0.0.1:9/x").with_header("X A", "1"));
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(http_error_kind(bad_name.error()), HttpErrorKind::InvalidRequest);

  // The constructor has no way to return an error, so a bad user agent shows up in the result of
  // the send.
  HttpClient bad_agent(HttpClientOptions{}.with_user_agent("tolvane\n"));
  auto agent = bad_agent.send_blocking(HttpRequest::get("http://127.0.0.1:9/x"));
  ASSERT_FALSE(agent.has_value());
  EXPECT_EQ(http_error_kind(agent.error()), HttpErrorKind::InvalidRequest);
}

TEST(HttpClient, CopiesShareTheirSettings) {
  HttpClient client(HttpClientOptions{}.with_timeout(std::chrono::seconds(10)).with_user_agent("tolvane"));
  HttpClient copy = client;
  // Comparing addresses, not values, shows that a copy refers to the same options object and does
  // not duplicate it.
  EXPECT_EQ(&copy.options(), &client.options());
  EXPECT_EQ(copy.options().timeout, std::chrono::milliseconds(10000));
  // The default body limit is 64 MiB, 67,108,864 bytes. A time-out, by contrast, is unset until
  // one is given.
  EXPECT_EQ(HttpClient().options().max_body_bytes, std::size_t{64} * 1024 * 1024);
  EXPECT_FALSE(HttpClient().options().timeout.has_value());
}

}  // namespace
}  // namespace platform::net
