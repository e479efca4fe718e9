/*
 * Checks how the Gate feed turns text frames into quotes, which messages it sends and where its
 * URL comes from. The parsing test builds JSON frames with update() and result_with(), changing
 * one member of a good frame at a time, adds recorded frames from fixtures, and compares each
 * result with an expected quote or with nothing. The message tests use the variants that take a
 * timestamp for exact text, then bracket the clock-driven variants between two readings of the
 * clock.
 */
#include "core/feeds/gate.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/feeds/feed_fixtures.hpp"

namespace tolvane_core::feeds::gate {
namespace {

std::string fixture(const std::string& name) { return testing::venue_fixture("gate", name); }
using testing::quote;

// The reference update with its members replaced one at a time.
std::string update(std::string_view time_ms = R"("time_ms":123,)", std::string_view channel = R"("spot.book_ticker")",
                   std::string_view event = R"("update")",
                   std::string_view result = R"({"s":"BTC_USDT","b":"1.5","a":"1.6"})") {
  // The arguments are pasted in as raw JSON, quotes included, so a case can give a member any
  // type. time_ms brings its own trailing comma: leaving it out still yields valid JSON, and
  // further members can be slipped in through it, as the cases with a repeated time_ms or result
  // do.
  return std::string("{") + std::string(time_ms) + R"("channel":)" + std::string(channel) + R"(,"event":)" +
         std::string(event) + R"(,"result":)" + std::string(result) + "}";
}
// b is raw JSON too: result_with("1.5") makes it a number, while a string needs its own quotes
// inside the argument.
std::string result_with(std::string_view b) { return std::string(R"({"s":"BTC_USDT","b":)") + std::string(b) + R"(,"a":"1.6"})"; }

// A frame gives a quote only if channel, event and result all fit; a missing or null time_ms
// merely leaves the quote untimed, but one of the wrong type, with a fraction or beyond the signed
// 64-bit range loses the whole quote. Repeating a member the parser uses rejects the frame, while
// unknown members may repeat and have any type.
TEST(GateFeed, ParsesFramesIntoQuotesOrNothing) {
  const auto reference = quote("BTC_USDT", 123, 1.5, 1.6);
  // Expected where time_ms is absent or null: the prices still count, without a venue time.
  const auto untimed = quote("BTC_USDT", std::nullopt, 1.5, 1.6);
  // Several cases put a second copy of a member in front by writing a new opening brace and
  // appending update().substr(1), which is the reference frame without its own brace. The exponent
  // case yields a bid of 1000 against an ask of 1.6, so the parser does not compare the two
  // prices.
  const struct {
    const char* name;
    std::string frame;
    // Nothing here means the frame is passed over, which covers pongs, acknowledgements and error
    // replies as well as malformed text.
    std::optional<ParsedQuote> expected;
  } cases[] = {
      {"reference update", update(), reference},
      {"documented update", fixture("ws_book_ticker_update.json"), quote("BTC_USDT", 1606293275723, 19177.79, 19179.38)},
      {"captured update", fixture("ws_book_ticker_update_captured.json"),
       quote("ETC_ETH", 1682689046142, 0.010326, 0.010366)},
      {"time_ms missing", update(""), untimed},
      {"time_ms null", update(R"("time_ms":null,)"), untimed},
      {"time_ms with a fraction", update(R"("time_ms":123.0,)"), std::nullopt},
      {"time_ms as a string", update(R"("time_ms":"123",)"), std::nullopt},
      {"time_ms beyond 64 bits", update(R"("time_ms":9223372036854775808,)"), std::nullopt},
      {"event subscribe", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("subscribe")"), std::nullopt},
      {"event missing", R"({"channel":"spot.book_ticker","result":{"s":"BTC_USDT","b":"1.5","a":"1.6"}})",
       std::nullopt},
      {"channel spot.ping", update(R"("time_ms":123,)", R"("spot.ping")"), std::nullopt},
      {"channel with a trailing blank", update(R"("time_ms":123,)", R"("spot.book_ticker ")"), std::nullopt},
      {"channel as a number", update(R"("time_ms":123,)", "7"), std::nullopt},
      {"channel twice", std::string(R"({"channel":"spot.book_ticker",)") + update().substr(1), std::nullopt},
      {"result missing", R"({"channel":"spot.book_ticker","event":"update"})", std::nullopt},
      {"result null", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")", "null"), std::nullopt},
      {"result without s", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")", R"({"b":"1","a":"2"})"),
       std::nullopt},
      {"result without a", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")", R"({"s":"X","b":"1"})"),
       std::nullopt},
      {"b twice", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")",
                         R"({"s":"BTC_USDT","b":"1.5","b":"1.4","a":"1.6"})"),
       std::nullopt},
      {"b as a number", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")", result_with("1.5")),
       std::nullopt},
      {"b empty", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")", result_with(R"("")")),
       std::nullopt},
      {"b with a leading blank", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")", result_with(R"(" 1.5")")),
       std::nullopt},
      {"b with a decimal comma", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")", result_with(R"("1,5")")),
       std::nullopt},
      {"b with an exponent", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")", result_with(R"("1e3")")),
       quote("BTC_USDT", 123, 1000, 1.6)},
      {"upper-case B and A skipped", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")",
                                             R"({"B":"9","s":"BTC_USDT","b":"1.5","A":"x","a":"1.6"})"),
       reference},
      {"trailing text", update() + "}", std::nullopt},
      {"white space around", " \n" + update() + "\t ", reference},
      {"not JSON", "spot.pong", std::nullopt},
      {"pong", fixture("ws_pong.json"), std::nullopt},
      {"subscribe acknowledgement", fixture("ws_subscribe_response.json"), std::nullopt},
      {"error reply", fixture("ws_subscribe_error.json"), std::nullopt},
      {"event twice", std::string(R"({"event":"update",)") + update().substr(1), std::nullopt},
      {"time_ms twice", update(R"("time_ms":123,"time_ms":123,)"), std::nullopt},
      {"result twice", update(R"("result":{"s":"X","b":"1","a":"2"},)"), std::nullopt},
      {"s twice", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")",
                         R"({"s":"BTC_USDT","b":"1.5","a":"1.6","s":"BTC_USDT"})"),
       std::nullopt},
      {"s as a number", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")",
                               R"({"s":1,"b":"1.5","a":"1.6"})"),
       std::nullopt},
      {"a null", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")",
                        R"({"s":"BTC_USDT","b":"1.5","a":null})"),
       std::nullopt},
      {"result as a list", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")",
                                  R"([{"s":"BTC_USDT","b":"1.5","a":"1.6"}])"),
       std::nullopt},
      {"result as a string", update(R"("time_ms":123,)", R"("spot.book_ticker")", R"("update")", R"("x")"),
       std::nullopt},
      {"event null", update(R"("time_ms":123,)", R"("spot.book_ticker")", "null"), std::nullopt},
      {"event as true", update(R"("time_ms":123,)", R"("spot.book_ticker")", "true"), std::nullopt},
      {"time_ms negative", update(R"("time_ms":-5,)"), quote("BTC_USDT", -5, 1.5, 1.6)},
      {"time_ms as true", update(R"("time_ms":true,)"), std::nullopt},
      {"time_ms with an exponent", update(R"("time_ms":1e2,)"), std::nullopt},
      {"other keys twice and of any type",
       update(R"("time":1,"time":[],"id":null,"time_ms":123,)", R"("spot.book_ticker")", R"("update")",
              R"({"t":1,"t":{},"s":"BTC_USDT","u":null,"b":"1.5","a":"1.6"})"),
       reference},
      {"escaped key",
       R"({"time_ms":123,"\u0063hannel":"spot.book_ticker","event":"update","result":{"s":"BTC_USDT","b":"1.5","a":"1.6"}})",
       reference},
      {"not an object", "[" + update() + "]", std::nullopt},
  };
  // One feed parses all the frames, so good frames that follow rejected ones also show that a
  // rejection leaves nothing behind.
  GateFeed feed;
  for (const auto& c : cases) {
    // The case name is printed on a mismatch, since the loop would otherwise hide which row
    // failed.
    EXPECT_EQ(feed.parse_text(c.frame), c.expected) << c.name;
  }
  const std::string text = update();
  // The same bytes that parse as text must give nothing as a binary frame, so the refusal comes
  // from the frame type and not from the content.
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(feed.parse_binary(bytes), std::nullopt) << "binary frame";
}

TEST(GateFeed, NamesSubscribesAndPings) {
  // These three are checked at compile time: a feed that stops meeting the VenueFeed concept
  // breaks the build, not the test run.
  static_assert(VenueFeed<GateFeed>);
  static_assert(GateFeed::VENUE == Venue::Gate);
  static_assert(GateFeed::PING_EVERY == std::chrono::seconds(10));
  EXPECT_EQ(GateFeed::instrument("BTC"), "BTC_USDT");
  EXPECT_EQ(GateFeed::subscribe_message_at("BTC_USDT", 1606293275),
            R"({"time":1606293275,"channel":"spot.book_ticker","event":"subscribe","payload":["BTC_USDT"]})");
  EXPECT_EQ(GateFeed::subscribe_message_at("BTC_USDT", 0),
            R"({"time":0,"channel":"spot.book_ticker","event":"subscribe","payload":["BTC_USDT"]})");
  // The instrument is escaped for JSON: the single backslash in A\B must appear doubled in the
  // payload.
  EXPECT_EQ(GateFeed::subscribe_message_at(R"(A\B)", 1), R"({"time":1,"channel":"spot.book_ticker","event":"subscribe","payload":["A\\B"]})");
  EXPECT_EQ(GateFeed::ping_at(1545404023), R"({"time":1545404023,"channel":"spot.ping"})");

  // The messages of now carry the clock of now.
  const auto before = unix_now_seconds();
  // subscribe() and ping() read the clock themselves, so their text can't be known beforehand.
  const GateFeed feed;
  const std::vector<std::string> instruments = {"SOL_USDT", "BTC_USDT", "ETH_USDT"};
  const auto messages = feed.subscribe(instruments);
  const std::string ping = feed.ping();
  const auto after = unix_now_seconds();
  // Gate gets one message per instrument; the count must be asserted first because the loop
  // indexes messages.
  ASSERT_EQ(messages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The second may turn over between the two readings, so either timestamp is accepted; the
    // matching index also fixes the order to that of the list.
    EXPECT_TRUE(messages[i] == GateFeed::subscribe_message_at(instruments[i], before) ||
                messages[i] == GateFeed::subscribe_message_at(instruments[i], after))
        << messages[i];
  }
  EXPECT_TRUE(ping == GateFeed::ping_at(before) || ping == GateFeed::ping_at(after)) << ping;
  // Guards against a clock that returns zero or some small number, which would satisfy the
  // comparisons above just as well.
  EXPECT_GT(before, 1'700'000'000u);
}

TEST(GateFeed, UrlIsASetting) {
  ::unsetenv("TOLVANE_GATE_WS_URL");
  // With the variable unset the built-in address applies. url() must look at the environment again
  // on a later call, or the value set next would not show.
  EXPECT_EQ(GateFeed::url(), "wss://api.gateio.ws/ws/v4/");
  ::setenv("TOLVANE_GATE_WS_URL", "ws://127.0.0.1:9/ws/v4/", 1);
  EXPECT_EQ(GateFeed::url(), "ws://127.0.0.1:9/ws/v4/");
  ::unsetenv("TOLVANE_GATE_WS_URL");
}

}  // namespace
}  // namespace tolvane_core::feeds::gate
