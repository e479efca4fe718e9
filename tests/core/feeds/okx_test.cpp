/*
 * Feeds OKX best bid and offer pushes, as JSON text, through the feed and compares the result with
 * an expected quote or with nothing. One helper assembles a push from four parts, so that most
 * cases swap a single part of a valid frame, while stored frames and literals cover the rest. The
 * same text sent as a binary frame must give nothing. Further tests fix the subscribe and ping
 * messages, the instrument names, the compile-time settings and the URL read from the environment.
 */
#include "core/feeds/okx.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/feeds/feed_fixtures.hpp"

namespace tolvane_core::feeds::okx {
namespace {

std::string fixture(const std::string& name) { return testing::venue_fixture("okx", name); }
using testing::quote;

// The reference push, with one part of it replaced.
std::string push(std::string_view arg, std::string_view bids, std::string_view asks, std::string_view ts) {
  // The ts part brings its own leading comma, so an empty string leaves the member out and the
  // object stays valid. For the same reason that slot can carry any extra member: passing a second
  // bids list there produces the duplicate key cases.
  return std::string(R"({"arg":)") + std::string(arg) + R"(,"data":[{"bids":)" + std::string(bids) + R"(,"asks":)" +
         std::string(asks) + std::string(ts) + "}]}";
}
constexpr std::string_view ARG = R"({"channel":"bbo-tbt","instId":"BTC-USDT"})";
// A level is a list of strings with the price first. The entries after the price do not reach the
// quote, but they must still be strings.
constexpr std::string_view BIDS = R"([["1.5","10","0","2"]])";
constexpr std::string_view ASKS = R"([["1.6","4","0","1"]])";
constexpr std::string_view TS = R"(,"ts":"123")";

TEST(OkxFeed, ParsesFramesIntoQuotesOrNothing) {
  const auto reference = quote("BTC-USDT", 123, 1.5, 1.6);
  const auto untimed = quote("BTC-USDT", std::nullopt, 1.5, 1.6);
  // Only the first data element and its first level on each side supply prices, yet later ones
  // must have the right shape or the frame is dropped. A repeated key that the feed reads also
  // drops it, while other keys may repeat with any type. A ts string that is not a number costs
  // just the time, but a ts of another JSON type costs the quote. 9223372036854775808 is 2^63, one
  // more than a signed 64-bit integer holds, so that case is untimed.
  const struct {
    const char* name;
    std::string frame;
    // Prices are expected as read, with no check of sign or order: a bid of 0 against an ask of -1
    // still makes a quote. Empty means that no quote comes out at all.
    std::optional<ParsedQuote> expected;
  } cases[] = {
      {"reference push", push(ARG, BIDS, ASKS, TS), reference},
      {"spot push", fixture("ws_bbo_tbt_spot.json"), quote("BTC-USDT", 1597026383085, 8476.97, 8476.98)},
      {"swap push", fixture("ws_bbo_tbt_push_swap.json"), quote("BCH-USDT-SWAP", 1670324386802, 111.05, 111.06)},
      {"captured push", fixture("ws_bbo_tbt_captured_swap.json"),
       quote("BTC-USDT-SWAP", 1651761120004, 38632.3, 38632.4)},
      {"no bids", fixture("ws_bbo_tbt_empty_bids.json"), std::nullopt},
      {"ts missing", push(ARG, BIDS, ASKS, ""), untimed},
      {"ts null", push(ARG, BIDS, ASKS, R"(,"ts":null)"), untimed},
      {"ts empty", push(ARG, BIDS, ASKS, R"(,"ts":"")"), untimed},
      {"ts not digits", push(ARG, BIDS, ASKS, R"(,"ts":"12a")"), untimed},
      {"ts beyond 64 bits", push(ARG, BIDS, ASKS, R"(,"ts":"9223372036854775808")"), untimed},
      {"ts with plus", push(ARG, BIDS, ASKS, R"(,"ts":"+123")"), reference},
      {"ts negative", push(ARG, BIDS, ASKS, R"(,"ts":"-5")"), quote("BTC-USDT", -5, 1.5, 1.6)},
      {"ts sign only", push(ARG, BIDS, ASKS, R"(,"ts":"+")"), untimed},
      {"ts as a number", push(ARG, BIDS, ASKS, R"(,"ts":123)"), std::nullopt},
      {"ts twice", push(ARG, BIDS, ASKS, R"(,"ts":"123","ts":"124")"), std::nullopt},
      {"later elements and levels ignored",
       R"({"arg":{"instId":"BTC-USDT"},"data":[{"bids":[["1.5"],["9"]],"asks":[["1.6"]],"ts":"123"},)"
       R"({"bids":[["7"]],"asks":[["8"]]}]})",
       reference},
      {"later element without asks", R"({"arg":{"instId":"BTC-USDT"},"data":[{"bids":[["1.5"]],"asks":[["1.6"]]},)"
                                     R"({"bids":[]}]})",
       std::nullopt},
      {"later level entry not a string", push(ARG, R"([["1.5"],["1.4",3]])", ASKS, TS), std::nullopt},
      {"price as a number", push(ARG, R"([[1.5,"10"]])", ASKS, TS), std::nullopt},
      {"bid not a number", push(ARG, R"([["1,5","10"]])", ASKS, TS), std::nullopt},
      {"ask with a blank", push(ARG, BIDS, R"([[" 1.6","4"]])", TS), std::nullopt},
      {"first bid level empty", push(ARG, R"([[],["1.4"]])", ASKS, TS), std::nullopt},
      {"no asks", push(ARG, BIDS, "[]", TS), std::nullopt},
      {"bids null", push(ARG, "null", ASKS, TS), std::nullopt},
      {"zero and crossed prices pass", push(ARG, R"([["0"]])", R"([["-1"]])", TS), quote("BTC-USDT", 123, 0, -1)},
      {"empty data", R"({"arg":{"instId":"BTC-USDT"},"data":[]})", std::nullopt},
      {"data null", R"({"arg":{"instId":"BTC-USDT"},"data":null})", std::nullopt},
      {"data without bids", R"({"arg":{"instId":"BTC-USDT"},"data":[{"asks":[["1.6"]]}]})", std::nullopt},
      {"arg without instId", push(R"({"channel":"bbo-tbt"})", BIDS, ASKS, TS), std::nullopt},
      {"instId twice", push(R"({"instId":"BTC-USDT","instId":"ETH-USDT"})", BIDS, ASKS, TS), std::nullopt},
      {"arg twice", R"({"arg":{"instId":"A"},"arg":{"instId":"B"},"data":[{"bids":[["1"]],"asks":[["2"]]}]})",
       std::nullopt},
      {"no arg", R"({"data":[{"bids":[["1.5"]],"asks":[["1.6"]]}]})", std::nullopt},
      {"trailing text", push(ARG, BIDS, ASKS, TS) + " x", std::nullopt},
      {"subscribe acknowledgement", fixture("ws_subscribe_response.json"), std::nullopt},
      {"error reply", fixture("ws_subscribe_error.json"), std::nullopt},
      {"pong", fixture("ws_pong.txt"), std::nullopt},
      {"arg null", push("null", BIDS, ASKS, TS), std::nullopt},
      {"arg as a string", push(R"("BTC-USDT")", BIDS, ASKS, TS), std::nullopt},
      {"instId as a number", push(R"({"instId":7})", BIDS, ASKS, TS), std::nullopt},
      {"instId null", push(R"({"instId":null})", BIDS, ASKS, TS), std::nullopt},
      {"data as an object", R"({"arg":{"instId":"BTC-USDT"},"data":{"bids":[["1.5"]],"asks":[["1.6"]]}})",
       std::nullopt},
      {"later element not an object", R"({"arg":{"instId":"BTC-USDT"},"data":[{"bids":[["1.5"]],"asks":[["1.6"]]},7]})",
       std::nullopt},
      {"later element with ts as a number",
       R"({"arg":{"instId":"BTC-USDT"},"data":[{"bids":[["1.5"]],"asks":[["1.6"]]},{"bids":[],"asks":[],"ts":5}]})",
       std::nullopt},
      {"bids twice", push(ARG, BIDS, ASKS, R"(,"bids":[["1.4"]])"), std::nullopt},
      {"asks twice", push(ARG, BIDS, ASKS, R"(,"asks":[["1.7"]])"), std::nullopt},
      {"data twice", R"({"arg":{"instId":"A"},"data":[],"data":[{"bids":[["1"]],"asks":[["2"]]}]})", std::nullopt},
      {"later level not a list", push(ARG, R"([["1.5"],"1.4"])", ASKS, TS), std::nullopt},
      {"asks as a string", push(ARG, BIDS, R"("1.6")", TS), std::nullopt},
      {"other keys skipped, twice and of any type",
       R"({"id":1,"id":[2],"arg":{"channel":"a","channel":{},"instId":"BTC-USDT"},)"
       R"("data":[{"x":null,"bids":[["1.5","1"]],"x":true,"asks":[["1.6"]],"ts":"123"}],"event":null})",
       reference},
      {"escaped key", push(R"({"instId":"BTC-USDT"})", BIDS, ASKS, TS), reference},
      {"key in other letter case", push(R"({"instid":"BTC-USDT"})", BIDS, ASKS, TS), std::nullopt},
      {"invalid value under another key", push(ARG, BIDS, ASKS, R"(,"x":tru)"), std::nullopt},
      {"not an object", R"([{"arg":{"instId":"BTC-USDT"}}])", std::nullopt},
  };
  // The feed is shared by the cases, so a time or price carried over from one frame would surface
  // in a later one that lacks it.
  OkxFeed feed;
  for (const auto& c : cases) {
    EXPECT_EQ(feed.parse_text(c.frame), c.expected) << c.name;
  }
  const std::string text = push(ARG, BIDS, ASKS, TS);
  // Copies the characters of a push that parse_text accepts, so the refusal below can only come
  // from the frame being binary.
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(feed.parse_binary(bytes), std::nullopt) << "binary frame";
}

TEST(OkxFeed, NamesSubscribesAndPings) {
  static_assert(VenueFeed<OkxFeed>);
  static_assert(OkxFeed::VENUE == Venue::Okx);
  static_assert(OkxFeed::PING_EVERY == std::chrono::seconds(10));
  // The keepalive is the bare text word checked at the end of this test, not JSON.
  static_assert(!OkxFeed::WEBSOCKET_PING);
  const OkxFeed feed;
  EXPECT_EQ(feed.instrument("SOL"), "SOL-USDT");
  // The letter case of the token is kept; just the quote currency is appended.
  EXPECT_EQ(feed.instrument("btc"), "btc-USDT");
  EXPECT_EQ(OkxFeed::subscribe_message("SOL-USDT"),
            R"({"op":"subscribe","args":[{"channel":"bbo-tbt","instId":"SOL-USDT"}]})");
  // The embedded quote must be escaped, since a raw one would end the JSON string early.
  EXPECT_EQ(OkxFeed::subscribe_message(R"(A"B)"), R"({"op":"subscribe","args":[{"channel":"bbo-tbt","instId":"A\"B"}]})");
  const std::vector<std::string> instruments = {"SOL-USDT", "BTC-USDT", "ETH-USDT"};
  // Each instrument gets a message of its own, in the order given. The input is not sorted, so a
  // reordering would be noticed.
  EXPECT_EQ(feed.subscribe(instruments),
            (std::vector<std::string>{OkxFeed::subscribe_message("SOL-USDT"), OkxFeed::subscribe_message("BTC-USDT"),
                                      OkxFeed::subscribe_message("ETH-USDT")}));
  EXPECT_EQ(feed.ping(), "ping");
}

// The variable is cleared before the default is checked, because the surrounding environment might
// set it. The override must then take effect within the same process, which rules out a URL
// remembered from the first call. Clearing it again stops the local address from reaching later
// tests.
TEST(OkxFeed, UrlIsASetting) {
  ::unsetenv("TOLVANE_OKX_WS_URL");
  EXPECT_EQ(OkxFeed::url(), "wss://ws.okx.com:8443/ws/v5/public");
  ::setenv("TOLVANE_OKX_WS_URL", "ws://127.0.0.1:9/ws/v5/public", 1);
  EXPECT_EQ(OkxFeed::url(), "ws://127.0.0.1:9/ws/v5/public");
  ::unsetenv("TOLVANE_OKX_WS_URL");
}

}  // namespace
}  // namespace tolvane_core::feeds::okx
