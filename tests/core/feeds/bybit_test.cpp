/*
 * Checks that BybitFeed keeps the best bid and ask of each instrument across messages and quotes
 * them when both are known. The first test runs a list of steps through a single feed, so each row
 * starts from the books that the rows before it left, and a reset drops them all. Small builders
 * put the JSON together from pieces, well formed or not. The other tests compare the subscription
 * and ping texts and the URL taken from the environment.
 */
#include "core/feeds/bybit.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/feeds/feed_fixtures.hpp"

namespace tolvane_core::feeds::bybit {
namespace {

std::string fixture(const std::string& name) { return testing::venue_fixture("bybit", name); }
using testing::quote;

// The pieces go in unescaped and unchecked, which lets a row plant a malformed one. ts is a whole
// member with its trailing comma, so a row can replace it or leave it out altogether. With the
// defaults, type delta and data {} give
// {"topic":"orderbook.1.SOLUSDT","type":"delta","ts":7,"data":{}}.
std::string message(std::string_view type, std::string_view data, std::string_view ts = R"("ts":7,)",
                    std::string_view topic = "orderbook.1.SOLUSDT") {
  return std::string(R"({"topic":")") + std::string(topic) + R"(","type":")" + std::string(type) + R"(",)" +
         std::string(ts) + R"("data":)" + std::string(data) + "}";
}
std::string snapshot(std::string_view data) { return message("snapshot", data); }
std::string delta(std::string_view data) { return message("delta", data); }

// Frames through one feed, in order; a row without a frame is a reset (the
// end of a connection). `books` is the number of instruments known after it.
struct Step {
  const char* name;
  std::optional<std::string> frame;
  // Empty both for a refused message and for an accepted one that leaves a side of the book open;
  // not looked at on a reset row.
  std::optional<ParsedQuote> expected;
  // A book with one side counts as well, so the number can grow where no quote comes out.
  std::size_t books;
};

// A snapshot clears both sides before it fills them; a message with another type text, or with
// none, changes just the sides it lists. The first level of a list decides: a size of zero, also
// written 0.0 or -0, removes the side, while an unreadable number leaves it as it was, which after
// a snapshot means empty. A message of the wrong shape is refused whole, so a malformed second
// level also discards the good first one.
TEST(BybitFeed, KeepsTheTopOfEachBookAcrossMessages) {
  // 7 is the ts that message() puts in by default.
  const auto sol = [](double bid, double ask) { return quote("SOLUSDT", 7, bid, ask); };
  // The order is part of the test. The first rows go from 100/101 to 100/101.5, lose the bid to a
  // size of 0, take the ask 102 without quoting, and quote 99/102 once a bid returns. Many refused
  // rows carry a bid of 1, and the empty change after them still gives 98/103, which shows that
  // none got through. A row added in between must leave the book as the next one expects it.
  const Step steps[] = {
      {"snapshot", snapshot(R"({"s":"SOLUSDT","b":[["100","2"]],"a":[["101","3"]],"u":1,"seq":2})"), sol(100, 101), 1},
      {"change of the ask only", delta(R"({"b":[],"a":[["101.5","1"]]})"), sol(100, 101.5), 1},
      {"nothing changed still quotes", delta(R"({})"), sol(100, 101.5), 1},
      {"bid removed by a zero size", delta(R"({"b":[["100","0"]]})"), std::nullopt, 1},
      {"ask changes while the bid is gone", delta(R"({"a":[["102","1"]]})"), std::nullopt, 1},
      {"bid back", delta(R"({"b":[["99","1"]]})"), sol(99, 102), 1},
      {"only the first level counts", delta(R"({"b":[["100","0.0"],["99.5","2"]]})"), std::nullopt, 1},
      {"bid back again", delta(R"({"b":[["99","1"]]})"), sol(99, 102), 1},
      {"negative zero size removes", delta(R"({"b":[["98","-0"]]})"), std::nullopt, 1},
      {"negative size is not zero", delta(R"({"b":[["99","-1"]]})"), sol(99, 102), 1},
      {"price not a number leaves the bid", delta(R"({"b":[["abc","1"]]})"), sol(99, 102), 1},
      {"size not a number leaves the bid", delta(R"({"b":[["98","x"]]})"), sol(99, 102), 1},
      {"snapshot in other letters is a change", message("Snapshot", R"({"b":[]})"), sol(99, 102), 1},
      {"snapshot without bids clears the bid", snapshot(R"({"a":[["103","1"]]})"), std::nullopt, 1},
      {"snapshot with an empty list", snapshot(R"({"b":[["98","1"]],"a":[]})"), std::nullopt, 1},
      {"snapshot with both", snapshot(R"({"b":[["98","1"]],"a":[["103","1"]]})"), sol(98, 103), 1},
      {"snapshot with unreadable price", snapshot(R"({"b":[["x","1"]],"a":[["103","1"]]})"), std::nullopt, 1},
      {"snapshot with both again", snapshot(R"({"b":[["98","1"]],"a":[["103","1"]]})"), sol(98, 103), 1},
      {"no type is a change", R"({"topic":"orderbook.1.SOLUSDT","ts":7,"data":{}})", sol(98, 103), 1},
      {"ts missing", message("delta", "{}", ""), quote("SOLUSDT", std::nullopt, 98, 103), 1},
      {"ts null", message("delta", "{}", R"("ts":null,)"), quote("SOLUSDT", std::nullopt, 98, 103), 1},
      // Unreadable messages change no book: the next empty change shows it.
      {"ts as a string", message("delta", R"({"b":[["1","1"]]})", R"("ts":"7",)"), std::nullopt, 1},
      {"ts with a fraction", message("delta", R"({"b":[["1","1"]]})", R"("ts":7.5,)"), std::nullopt, 1},
      {"ts beyond 64 bits", message("delta", R"({"b":[["1","1"]]})", R"("ts":9223372036854775808,)"), std::nullopt, 1},
      {"level as numbers", delta(R"({"b":[[1,1]]})"), std::nullopt, 1},
      {"level of one string", delta(R"({"b":[["1"]]})"), std::nullopt, 1},
      {"level of three strings", delta(R"({"b":[["1","1","1"]]})"), std::nullopt, 1},
      {"later level malformed", delta(R"({"b":[["1","1"],["2"]]})"), std::nullopt, 1},
      {"bids null", delta(R"({"b":null})"), std::nullopt, 1},
      {"b twice", delta(R"({"b":[["1","1"]],"b":[["2","1"]]})"), std::nullopt, 1},
      {"topic twice", R"({"topic":"orderbook.1.SOLUSDT","topic":"orderbook.1.SOLUSDT","data":{}})", std::nullopt, 1},
      {"trailing text", delta(R"({"b":[["1","1"]]})") + "x", std::nullopt, 1},
      {"a twice", delta(R"({"a":[["1","1"]],"a":[["2","1"]]})"), std::nullopt, 1},
      {"asks null", delta(R"({"a":null})"), std::nullopt, 1},
      {"bids as an object", delta(R"({"b":{"0":["1","1"]}})"), std::nullopt, 1},
      {"level not a list", delta(R"({"b":["1","1"]})"), std::nullopt, 1},
      {"size as a number", delta(R"({"b":[["1",1]]})"), std::nullopt, 1},
      {"data as a list", delta(R"([{"b":[["1","1"]]}])"), std::nullopt, 1},
      {"data twice", R"({"topic":"orderbook.1.SOLUSDT","data":{},"data":{"b":[["1","1"]]}})", std::nullopt, 1},
      {"type twice", R"({"topic":"orderbook.1.SOLUSDT","type":"delta","type":"delta","data":{}})", std::nullopt, 1},
      {"ts twice", R"({"topic":"orderbook.1.SOLUSDT","ts":7,"ts":7,"data":{}})", std::nullopt, 1},
      {"topic as a number", R"({"topic":1,"data":{"b":[["1","1"]]}})", std::nullopt, 1},
      {"type as a number", R"({"topic":"orderbook.1.SOLUSDT","type":1,"data":{"b":[["1","1"]]}})", std::nullopt, 1},
      {"ts as true", message("delta", R"({"b":[["1","1"]]})", R"("ts":true,)"), std::nullopt, 1},
      {"not an object", R"(["orderbook.1.SOLUSDT"])", std::nullopt, 1},
      {"other keys skipped, twice and of any type",
       R"({"id":[],"topic":"orderbook.1.SOLUSDT","id":{},"ts":7,"data":{"s":1,"s":null,"u":[1]},"cts":"x"})",
       sol(98, 103), 1},
      {"type null is a change", R"({"topic":"orderbook.1.SOLUSDT","type":null,"ts":-7,"data":{}})",
       quote("SOLUSDT", -7, 98, 103), 1},
      {"escaped key", R"({"topic":"orderbook.1.SOLUSDT","\u0074s":7,"data":{}})", sol(98, 103), 1},
      {"book unchanged by all of them", delta("{}"), sol(98, 103), 1},
      {"deeper book", message("delta", R"({"b":[["1","1"]]})", R"("ts":7,)", "orderbook.50.SOLUSDT"), std::nullopt, 1},
      {"other topic", message("delta", R"({"b":[["1","1"]]})", R"("ts":7,)", "tickers.SOLUSDT"), std::nullopt, 1},
      {"topic too short", message("snapshot", R"({"b":[["1","1"]],"a":[["2","1"]]})", R"("ts":7,)", "orderbook.1"),
       std::nullopt, 1},
      {"topic in other letters", message("snapshot", R"({"b":[["1","1"]],"a":[["2","1"]]})", R"("ts":7,)",
                                         "Orderbook.1.SOLUSDT"),
       std::nullopt, 1},
      {"no topic", R"({"type":"snapshot","data":{"b":[["1","1"]],"a":[["2","1"]]}})", std::nullopt, 1},
      {"data null", message("snapshot", "null", R"("ts":7,)", "orderbook.1.ETHUSDT"), std::nullopt, 1},
      {"data missing", R"({"topic":"orderbook.1.ETHUSDT","type":"snapshot","ts":7})", std::nullopt, 1},
      {"first message of a pair is a change", message("delta", R"({"b":[["5","1"]],"a":[["6","1"]]})", R"("ts":8,)",
                                                      "orderbook.1.ETHUSDT"),
       quote("ETHUSDT", 8, 5, 6), 2},
      {"empty instrument", message("snapshot", R"({"b":[["1","1"]],"a":[["2","1"]]})", R"("ts":7,)", "orderbook.1."),
       quote("", 7, 1, 2), 3},
      {"pong", fixture("ws_pong.json"), std::nullopt, 3},
      {"subscribe reply", fixture("ws_subscribe_response.json"), std::nullopt, 3},
      {"reset", std::nullopt, std::nullopt, 0},
      {"after a reset one side is not enough", delta(R"({"a":[["104","1"]]})"), std::nullopt, 1},
      {"the other side completes it", delta(R"({"b":[["97","1"]]})"), sol(97, 104), 1},
      {"reset again", std::nullopt, std::nullopt, 0},
      {"captured snapshot", fixture("ws_orderbook1_snapshot.json"), quote("BTCUSDT", 1680673820717, 28552.00, 28552.10),
       1},
      {"captured change", fixture("ws_orderbook1_delta.json"), quote("BTCUSDT", 1680673821137, 28552.00, 28552.10), 1},
      {"captured change removing the bid", fixture("ws_orderbook1_delta_with_removals.json"), std::nullopt, 1},
  };
  BybitFeed feed;
  for (const Step& step : steps) {
    if (step.frame) {
      EXPECT_EQ(feed.parse_text(*step.frame), step.expected) << step.name;
    } else {
      // Both sides are forgotten, so a lone ask afterwards gives no quote until a new bid arrives.
      feed.reset();
    }
    // Checked after resets too. It also tells a refused first message for a pair, which opens no
    // book, from an accepted one without a quote.
    EXPECT_EQ(feed.books.size(), step.books) << step.name;
  }
  // The last captured message removed the bid, so no quote shows the ask it left and the book has
  // to be read directly. The extra parentheses keep the macro from splitting its arguments at the
  // comma inside the braces.
  EXPECT_EQ(feed.books.at("BTCUSDT"), (BookTop{std::nullopt, 27994.40}));

  // Sent as text, this snapshot would open a SOLUSDT book and quote 1/2.
  const std::string text = snapshot(R"({"b":[["1","1"]],"a":[["2","1"]]})");
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(feed.parse_binary(bytes), std::nullopt) << "binary frame";
  // After the last reset the steps opened BTCUSDT alone, so a SOLUSDT entry could come only from
  // this binary frame.
  EXPECT_EQ(feed.books.count("SOLUSDT"), 0u) << "binary frame";
}

TEST(BybitFeed, NamesSubscribesAndPings) {
  static_assert(VenueFeed<BybitFeed>);
  static_assert(BybitFeed::VENUE == Venue::Bybit);
  static_assert(BybitFeed::PING_EVERY == std::chrono::seconds(10));
  const BybitFeed feed;
  EXPECT_EQ(feed.instrument("SOL"), "SOLUSDT");
  EXPECT_EQ(BybitFeed::subscribe_message("SOLUSDT"), R"({"op":"subscribe","args":["orderbook.1.SOLUSDT"]})");
  // The argument holds a real newline, while the expected raw string holds a backslash and an n,
  // because JSON allows no bare control characters in strings.
  EXPECT_EQ(BybitFeed::subscribe_message("A\nB"), R"({"op":"subscribe","args":["orderbook.1.A\nB"]})");
  const std::vector<std::string> instruments = {"SOLUSDT", "BTCUSDT", "ETHUSDT"};
  // Each instrument gets a message of its own, in the order given.
  EXPECT_EQ(feed.subscribe(instruments),
            (std::vector<std::string>{R"({"op":"subscribe","args":["orderbook.1.SOLUSDT"]})",
                                      R"({"op":"subscribe","args":["orderbook.1.BTCUSDT"]})",
                                      R"({"op":"subscribe","args":["orderbook.1.ETHUSDT"]})"}));
  // The keep-alive is a JSON text; the captured pong among the steps above yields no quote and
  // opens no book.
  EXPECT_EQ(feed.ping(), R"({"op":"ping"})");
}

TEST(BybitFeed, UrlIsASetting) {
  ::unsetenv("TOLVANE_BYBIT_WS_URL");
  EXPECT_EQ(BybitFeed::url(), "wss://stream.bybit.com/v5/public/spot");
  ::setenv("TOLVANE_BYBIT_WS_URL", "ws://127.0.0.1:9/v5/public/spot", 1);
  // The set value replaces the default as it stands, and the unsetenv that follows keeps it from
  // reaching later tests in the same process.
  EXPECT_EQ(BybitFeed::url(), "ws://127.0.0.1:9/v5/public/spot");
  ::unsetenv("TOLVANE_BYBIT_WS_URL");
}

}  // namespace
}  // namespace tolvane_core::feeds::bybit
