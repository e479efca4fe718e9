/*
 * Checks how queued events are packed into GET requests and when they leave the queue. A test
 * writes a queue file, sets the fake transport's answer and runs a send cycle; the events then
 * travel as JSON, encoded as base64url, in the b parameter of the URL, which the helpers decode
 * again. Lines are removed only after a successful status, so a failed cycle must leave the file
 * as it was.
 */
#include "omnera/telemetry/ping.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "omnera/telemetry/state.hpp"
#include "tests/omnera/fake_transport.hpp"
#include "tests/omnera/temp_folder.hpp"

namespace omnera::telemetry {
namespace {

using namespace omnera::testing;
using namespace std::chrono_literals;

// This is 2027-01-15T08:00:00Z, the sent_at expected below.
constexpr std::uint64_t NOW = 1'800'000'000;
constexpr std::string_view ADDRESS = "https://site/ping";

std::string decode_base64url(const std::string& text) {
  // The encoded length is room enough, as four characters decode to at most three bytes; the
  // string is cut to the real length afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);
  out.resize(length);
  return out;
}

// The ping a request carried, as text.
std::string ping_of(const HttpRequest& request) {
  const std::string prefix = std::string(ADDRESS) + "?b=";
  EXPECT_TRUE(request.url.starts_with(prefix)) << request.url;
  return decode_base64url(request.url.substr(prefix.size()));
}

class Ping : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_transport();
    // An install id must be in place, since a queue without one is not sent.
    save_state(dir.path(), State{true, true, "0123456789abcdef0123456789abcdef", "2027-01-15", {}});
  }
  // Returns the number of batches that were accepted, not the number of lines.
  std::size_t cycle() { return run(send_cycle(dir.path(), &fake_app, std::string(ADDRESS), NOW, 2s)); }
  TempFolder dir;
};

TEST(PingFormat, UrlAndBase64) {
  EXPECT_EQ(base64url(""), "");
  // The bits of FB FF split into 62, 63 and 60, which are "-", "_" and "8" in the URL alphabet; no
  // padding follows.
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(ping_url("https://s/ping", "abc"), "https://s/ping?b=abc");
  // An address that already has a query gets the parameter after "&" instead of "?".
  EXPECT_EQ(ping_url("https://s/ping?k=1", "abc"), "https://s/ping?k=1&b=abc");
}

TEST_F(Ping, OneBatchDecoded) {
  rewrite_queue(dir.path(), {Line{"app_started", NOW - 5, "launch", "0.1.48", {}},
                             Line{"update_offered", NOW - 1, "launch", "0.1.48", {{"to", "0.1.49"}}}});
  answer_all = HttpResponse{204, ""};
  EXPECT_EQ(cycle(), 1u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user_agent, "tolvane/0.1.48 (telemetry)");
  EXPECT_EQ(sent[0].timeout, 2s);
  EXPECT_FALSE(sent[0].post);
  // On other processors the value is taken from the ping itself, so the comparison then covers
  // everything but arch.
  const std::string arch =
#if defined(__x86_64__)
      "x86_64";
#else
      std::string(nlohmann::json::parse(ping_of(sent[0]))["arch"]);
#endif
  // Compared as exact text: keys are in alphabetical order, and p appears only for the event that
  // has properties. NOW - 5 becomes 1799999995.
  EXPECT_EQ(ping_of(sent[0]),
            R"({"app":"tolvane","arch":")" + arch +
                R"(","events":[{"av":"0.1.48","l":"launch","n":"app_started","t":1799999995},)"
                R"({"av":"0.1.48","l":"launch","n":"update_offered","p":{"to":"0.1.49"},"t":1799999999}],)"
                R"("install_id":"0123456789abcdef0123456789abcdef","os":"linux","sent_at":"2027-01-15T08:00:00Z","v":1})");
  // A queue that has been sent completely is deleted, not left empty.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "events.jsonl"));
}

TEST_F(Ping, FailedRequestKeepsTheLines) {
  rewrite_queue(dir.path(), {Line{"app_started", NOW, "launch", "0.1.48", {}}});
  const std::string before = read_text(dir.path() / "events.jsonl");
  // Neither status counts as delivered, so the file must stay the same byte for byte.
  for (std::uint16_t status : {404, 500}) {
    answer_all = HttpResponse{status, "no"};
    EXPECT_EQ(cycle(), 0u);
    EXPECT_EQ(read_text(dir.path() / "events.jsonl"), before);
  }
  answer_all.reset();  // no response at all
  EXPECT_EQ(cycle(), 0u);
  EXPECT_EQ(read_text(dir.path() / "events.jsonl"), before);
  // Three cycles made three requests, so a failure is not retried within its cycle.
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(Ping, TenBatchesACycle) {
  Line line{"app_started", NOW, std::string(32, 'a'), "0.1.48", {}};
  // With its line feed a line takes 88 bytes: 45 of them make 3,960, and a 46th would bring 4,048,
  // which no longer fits a batch.
  ASSERT_EQ(encode_line(line).size(), 87u);
  rewrite_queue(dir.path(), std::vector<Line>(1000, line));
  answer_all = HttpResponse{200, ""};
  // A cycle stops after ten batches, here 450 of the 1000 lines, and leaves the rest for the next
  // one.
  EXPECT_EQ(cycle(), 10u);
  EXPECT_EQ(sent.size(), 10u);
  for (const auto& request : sent) EXPECT_EQ(nlohmann::json::parse(ping_of(request))["events"].size(), 45u);
  EXPECT_EQ(cycle(), 10u);
  EXPECT_EQ(cycle(), 3u);  // 1000 - 900 = 100 lines: 45 + 45 + 10
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "events.jsonl"));
}

}  // namespace
}  // namespace omnera::telemetry
