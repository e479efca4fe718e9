/*
 * Sends requests through `http_transport` to a local fake server and checks both ends: the
 * response that comes back and the request the server recorded. Each request gets an io_context of
 * its own and is run to completion, so nothing carries over between sends. An absent response
 * means that the request failed, while an HTTP error status is still a response.
 */
#include "src/omnera.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/fakes/http_server.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Blocks until the context has no work left, which turns the coroutine into a plain call.
std::optional<::omnera::HttpResponse> send(::omnera::HttpRequest request) {
  boost::asio::io_context context;
  std::optional<::omnera::HttpResponse> out;
  boost::asio::co_spawn(context, http_transport(std::move(request)),
                        [&](std::exception_ptr e, std::optional<::omnera::HttpResponse> r) {
                          // Rethrown out of `run`, so a transport that throws where it should
                          // return nothing fails the test.
                          if (e) std::rethrow_exception(e);
                          out = std::move(r);
                        });
  context.run();
  return out;
}

TEST(HttpTransport, AppRecord) {
  const ::omnera::AppInfo app = app_record();
  EXPECT_EQ(app.id, "tolvane");
  EXPECT_EQ(app.name, "Tolvane");
  EXPECT_EQ(app.version, "0.1.48");
  EXPECT_EQ(app.telemetry_id, "pellinor");
  // Compares addresses: the record has to hand out the very function tested here.
  EXPECT_EQ(app.transport, &http_transport);
}

TEST(HttpTransport, AnErrorStatusIsAResponse) {
  fakes::HttpServer server;
  server.route("GET", "/missing", fakes::Reply::text("not here", 404));
  const auto response = send({.url = server.url("/missing"), .user_agent = "tolvane/0.1.48 (notice)",
                              .headers = {}, .body = std::nullopt, .timeout = 5s, .post = false});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "not here");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "tolvane/0.1.48 (notice)");
}

TEST(HttpTransport, HeadersInOrderAndAJsonBody) {
  fakes::HttpServer server;
  // The route takes any method, so the POST recorded below is the transport's choice and not the
  // route's.
  server.route("*", "/ping", fakes::Reply::json("{}"));
  const auto response = send({.url = server.url("/ping"), .user_agent = "ua",
                              .headers = {{"X-A", "1"}, {"X-A", "2"}}, .body = R"({"e":1})", .timeout = 5s,
                              .post = true});
  ASSERT_TRUE(response.has_value());
  const fakes::RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  // A repeated name stays two headers, neither merged nor overwritten.
  EXPECT_EQ(r.header_values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"e":1})");
}

// `post` alone decides the method: a body doesn't turn the request into a POST, but it does bring
// the JSON content type.
TEST(HttpTransport, AGetMayCarryABody) {
  fakes::HttpServer server;
  server.route("*", "/q", fakes::Reply::json("{}"));
  ASSERT_TRUE(send({.url = server.url("/q"), .user_agent = "ua", .headers = {}, .body = "[]", .timeout = 5s,
                    .post = false})
                  .has_value());
  const fakes::RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST(HttpTransport, FailuresAreAbsent) {
  fakes::HttpServer server;
  // The reply comes after 2 s, ten times the request's limit of 200 ms.
  server.route("GET", "/slow", fakes::Reply::json("{}").after(2s));
  EXPECT_EQ(send({.url = server.url("/slow"), .user_agent = "ua", .headers = {}, .body = std::nullopt,
                  .timeout = 200ms, .post = false}),
            std::nullopt);
  // A line break would end the header early and let the rest pass as another one, so such a value,
  // here or in the custom header below, makes the request fail before it is sent.
  EXPECT_EQ(send({.url = server.url("/x"), .user_agent = "bad\r\nagent", .headers = {}, .body = std::nullopt,
                  .timeout = 5s, .post = false}),
            std::nullopt);
  EXPECT_EQ(send({.url = server.url("/x"), .user_agent = "ua", .headers = {{"X-A", "a\nb"}},
                  .body = std::nullopt, .timeout = 5s, .post = false}),
            std::nullopt);
  EXPECT_EQ(server.request_count(), 1u);  // only the slow one was sent
}

}  // namespace
}  // namespace tolvane
