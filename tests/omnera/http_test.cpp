/*
 * Checks how the library's HTTP calls turn an application record and their arguments into a
 * request for the record's transport, and which answers reach the caller. A test sets the canned
 * answer, drives the call to its end with run(), then looks at what the transport recorded. Calls
 * given no record use the process-wide one, which init fills for good, so the test of its unset
 * state has to come before the one that sets it.
 */
#include "omnera/http.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/omnera/fake_transport.hpp"

namespace omnera {
namespace {

using namespace std::chrono_literals;

// The transport is a plain function, so what it saw and what it answers live
// here.
std::vector<HttpRequest> sent;
// Left empty, it stands for no response at all, which is not the same as a response with a failing
// status.
std::optional<HttpResponse> answer;

boost::asio::awaitable<std::optional<HttpResponse>> recording_transport(HttpRequest request) {
  sent.push_back(std::move(request));
  co_return answer;
}

using omnera::testing::run;

const AppInfo tolvane{"tolvane", "Tolvane", "0.1.48", "pellinor", &recording_transport};

// The leading :: matters: inside omnera, plain testing would find omnera::testing from
// fake_transport.hpp, not GoogleTest.
class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    sent.clear();
    answer.reset();
  }
};

// Runs first: the process's record is still unset.
TEST_F(Http, NothingBeforeInit) {
  ASSERT_EQ(app_info(), nullptr);
  // With an answer ready, nullopt can't have come from the transport; the empty record below
  // confirms it was not called.
  answer = HttpResponse{200, "x"};
  EXPECT_EQ(run(http::request("http://h/", "updater", {{"a", "b"}}, "{}", 5s, true)), std::nullopt);
  EXPECT_EQ(run(http::get("http://h/", "notice", 5s)), std::nullopt);
  EXPECT_EQ(run(http::get_response("http://h/", "notice", 5s)), std::nullopt);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Http, FirstInitWins) {
  init(tolvane);
  // Shares the transport with the first record, so the id and the user agent are what tell which
  // of the two was kept.
  init(AppInfo{"other", "Other", "9.9", "other", &recording_transport});
  ASSERT_NE(app_info(), nullptr);
  EXPECT_EQ(app_info()->id, "tolvane");
  answer = HttpResponse{200, "ok"};
  EXPECT_EQ(run(http::get("http://h/n.json", "notice", 5s)), "ok");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user_agent, "tolvane/0.1.48 (notice)");
}

TEST_F(Http, RequestPassesEverythingOnAndKeepsEveryStatus) {
  answer = HttpResponse{404, "missing"};
  // The header name is given twice on purpose: both values must arrive, in order, not merged or
  // overwritten.
  const auto response = run(http::request(&tolvane, "https://site/ping", "telemetry",
                                          {{"X-One", "1"}, {"X-One", "2"}}, R"({"a":1})", 2s, true));
  EXPECT_EQ(response, (HttpResponse{404, "missing"}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (HttpRequest{.url = "https://site/ping",
                                  .user_agent = "tolvane/0.1.48 (telemetry)",
                                  .headers = {{"X-One", "1"}, {"X-One", "2"}},
                                  .body = R"({"a":1})",
                                  .timeout = 2s,
                                  .post = true}));
}

TEST_F(Http, GetSendsAPlainGetAndKeepsOnlySuccessBodies) {
  // The edges of success: 200 and 299 keep their body, 199 and 300 lose it. 204 gives an empty
  // string, which is still a success and not nullopt.
  const std::pair<std::uint16_t, std::optional<std::string>> rows[] = {
      {200, "body"}, {204, ""}, {299, "edge"}, {199, std::nullopt}, {300, std::nullopt},
      {304, std::nullopt}, {404, std::nullopt}, {500, std::nullopt},
  };
  for (const auto& [status, body] : rows) {
    sent.clear();
    // Failing rows get a body too, so nullopt proves that it was dropped.
    answer = HttpResponse{status, body.value_or("discarded")};
    EXPECT_EQ(run(http::get(&tolvane, "http://h/x", "notice", 5s)), body) << status;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].post);
    EXPECT_TRUE(sent[0].headers.empty());
    EXPECT_EQ(sent[0].body, std::nullopt);
    EXPECT_EQ(sent[0].timeout, 5s);
  }
}

TEST_F(Http, GetResponseKeepsTheWholeResponse) {
  answer = HttpResponse{500, "oops"};
  EXPECT_EQ(run(http::get_response(&tolvane, "http://h/x", "updater", 5s)), (HttpResponse{500, "oops"}));
  // From here the transport itself has no response, and both calls pass that on as nullopt.
  answer.reset();
  EXPECT_EQ(run(http::get_response(&tolvane, "http://h/x", "updater", 5s)), std::nullopt);
  EXPECT_EQ(run(http::get(&tolvane, "http://h/x", "updater", 5s)), std::nullopt);
}

TEST_F(Http, NoRecordNoRequest) {
  answer = HttpResponse{200, "x"};
  EXPECT_EQ(run(http::get_response(nullptr, "http://h/x", "updater", 5s)), std::nullopt);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace omnera
