/*
 * Checks that BinanceFeed turns a text frame into a quote or nothing, builds its subscription and
 * takes its URL from the environment. The first test sends a table of frames through a single
 * feed, then shows that a binary frame gives no quote. The second compares constants and
 * subscription texts. The third changes a process-wide environment variable between calls, so its
 * steps depend on their order.
 */
#include "core/feeds/binance.hpp"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/feeds/feed_fixtures.hpp"

namespace tolvane_core::feeds::binance {
namespace {

std::string fixture(const std::string& name) { return testing::venue_fixture("binance", name); }

// The second field stays empty because the quotes in this file are expected without a time.
ParsedQuote quote(std::string instrument, double bid, double ask) { return {std::move(instrument), std::nullopt, bid, ask}; }

// The quote is built from s, b and a, and each must be there once as a string; other keys may
// repeat and hold other types. A price has to be a number from its first character to its last, so
// 0x10 gives nothing, while INF is taken as infinity. Prices are not judged: a bid of 2 over an
// ask of 1 comes out as it went in.
TEST(BinanceFeed, ParsesFramesIntoQuotesOrNothing) {
  const auto reference = quote("SOLUSDT", 150.12, 150.13);
  const struct {
    const char* name;
    // The whole text has to be valid JSON: 01 under the unused key x costs the quote, although s,
    // b and a are readable.
    std::string frame;
    std::optional<ParsedQuote> expected;
  } cases[] = {
      {"reference message", R"({"u":1,"s":"SOLUSDT","b":"150.12","B":"3","a":"150.13","A":"4"})", reference},
      {"documented message", fixture("ws_bookTicker.json"), quote("BNBUSDT", 25.3519, 25.3652)},
      {"instrument as sent", R"({"s":"solusdt","b":"150.12","a":"150.13"})", quote("solusdt", 150.12, 150.13)},
      {"zero bid", R"({"s":"SOLUSDT","b":"0","a":"150.13"})", quote("SOLUSDT", 0, 150.13)},
      {"crossed prices pass", R"({"s":"SOLUSDT","b":"2","a":"1"})", quote("SOLUSDT", 2, 1)},
      {"words for numbers", R"({"s":"SOLUSDT","b":"INF","a":"-Infinity"})",
       quote("SOLUSDT", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity())},
      {"b as a number", R"({"s":"SOLUSDT","b":150.12,"a":"150.13"})", std::nullopt},
      {"s as a number", R"({"s":1,"b":"150.12","a":"150.13"})", std::nullopt},
      {"b missing", R"({"s":"SOLUSDT","B":"150.12","a":"150.13"})", std::nullopt},
      {"a missing", R"({"s":"SOLUSDT","b":"150.12","A":"150.13"})", std::nullopt},
      {"s missing", R"({"b":"150.12","a":"150.13"})", std::nullopt},
      {"a twice", R"({"s":"SOLUSDT","b":"150.12","a":"150.13","a":"150.14"})", std::nullopt},
      {"b with a trailing blank", R"({"s":"SOLUSDT","b":"150.12 ","a":"150.13"})", std::nullopt},
      {"b empty", R"({"s":"SOLUSDT","b":"","a":"150.13"})", std::nullopt},
      {"b hexadecimal", R"({"s":"SOLUSDT","b":"0x10","a":"150.13"})", std::nullopt},
      {"trailing text", R"({"s":"SOLUSDT","b":"150.12","a":"150.13"} {})", std::nullopt},
      {"an array", R"([{"s":"SOLUSDT","b":"150.12","a":"150.13"}])", std::nullopt},
      {"combined-stream wrapper", fixture("ws_bookTicker_combined.json"), std::nullopt},
      {"subscribe reply", fixture("ws_subscribe_response.json"), std::nullopt},
      {"server shutdown", fixture("ws_serverShutdown.json"), std::nullopt},
      {"not JSON", "pong", std::nullopt},
      {"s twice", R"({"s":"SOLUSDT","s":"BTCUSDT","b":"150.12","a":"150.13"})", std::nullopt},
      {"b twice, same value", R"({"s":"SOLUSDT","b":"150.12","b":"150.12","a":"150.13"})", std::nullopt},
      {"b null", R"({"s":"SOLUSDT","b":null,"a":"150.13"})", std::nullopt},
      {"a as an object", R"({"s":"SOLUSDT","b":"150.12","a":{}})", std::nullopt},
      {"other keys twice and of any type", R"({"u":1,"u":[],"s":"SOLUSDT","B":null,"b":"150.12","B":{},"a":"150.13"})",
       reference},
      {"escaped key", R"({"\u0073":"SOLUSDT","b":"150.12","a":"150.13"})", reference},
      {"escaped instrument", R"({"s":"SOL\u0055SDT","b":"150.12","a":"150.13"})", reference},
      {"invalid value under another key", R"({"s":"SOLUSDT","b":"150.12","a":"150.13","x":01})", std::nullopt},
      {"empty object", "{}", std::nullopt},
  };
  // One feed takes all the rows, so a refused frame must not spoil a later good one.
  BinanceFeed feed;
  for (const auto& c : cases) {
    EXPECT_EQ(feed.parse_text(c.frame), c.expected) << c.name;
  }
  const std::string text = R"({"s":"SOLUSDT","b":"150.12","a":"150.13"})";
  // The bytes hold the three needed fields, so the kind of frame is what costs the quote.
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(feed.parse_binary(bytes), std::nullopt) << "binary frame";
}

TEST(BinanceFeed, NamesAndSubscribesInOneMessage) {
  static_assert(VenueFeed<BinanceFeed>);
  static_assert(BinanceFeed::VENUE == Venue::Binance);
  // No keep-alive text: WebSocket Ping frames every 10 s instead.
  static_assert(BinanceFeed::WEBSOCKET_PING);
  static_assert(BinanceFeed::PING_EVERY == std::chrono::seconds(10));
  const BinanceFeed feed;
  EXPECT_EQ(feed.instrument("SOL"), "SOLUSDT");
  // Stream names are lower case while parsed instruments keep their letters as sent, so the two
  // differ in more than the suffix.
  EXPECT_EQ(BinanceFeed::stream_name("SOLUSDT"), "solusdt@bookTicker");
  const std::vector<std::string> followed = {"SOLUSDT", "BTCUSDT"};
  // All instruments share one message, in the order given.
  EXPECT_EQ(feed.subscribe(followed),
            std::vector<std::string>{R"({"id":1,"method":"SUBSCRIBE","params":["solusdt@bookTicker","btcusdt@bookTicker"]})"});
  const std::vector<std::string> added = {"ETHUSDT"};
  EXPECT_EQ(feed.subscribe(added),
            std::vector<std::string>{R"({"id":1,"method":"SUBSCRIBE","params":["ethusdt@bookTicker"]})"});
  const std::vector<std::string> odd = {"A\"BUSDT"};
  // The quote mark is escaped for JSON while the letters around it are lowered.
  EXPECT_EQ(feed.subscribe(odd),
            std::vector<std::string>{R"({"id":1,"method":"SUBSCRIBE","params":["a\"busdt@bookTicker"]})"});
}

TEST(BinanceFeed, UrlIsASetting) {
  ::unsetenv("TOLVANE_BINANCE_WS_URL");
  EXPECT_EQ(BinanceFeed::url(), "wss://stream.binance.com:9443/ws");
  ::setenv("TOLVANE_BINANCE_WS_URL", "", 1);
  EXPECT_EQ(BinanceFeed::url(), "wss://stream.binance.com:9443/ws");
  ::setenv("TOLVANE_BINANCE_WS_URL", "ws://127.0.0.1:9/ws", 1);
  // The value is read anew on each call, so a change takes effect within the same process.
  EXPECT_EQ(BinanceFeed::url(), "ws://127.0.0.1:9/ws");
  ::unsetenv("TOLVANE_BINANCE_WS_URL");
}

}  // namespace
}  // namespace tolvane_core::feeds::binance
