/*
 * Builds protobuf push frames field by field and holds the MEXC feed to the exact quote, or the
 * lack of one, that each should give. Small writer functions produce keys, lengths and groups, the
 * constants assemble a reference book ticker from them, and a table varies that reference. Another
 * test compares the writer's output byte for byte with a stored frame, so the table does not rest
 * on the writer's word alone. The remaining tests pin the outgoing messages, the compile-time
 * settings and the URL taken from the environment.
 */
#include "core/feeds/mexc.hpp"

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/feeds/feed_fixtures.hpp"

namespace tolvane_core::feeds::mexc {
namespace {

std::string fixture(const std::string& name) { return testing::venue_fixture("mexc", name); }
using testing::quote;

// The span points into the string and owns nothing, so the frame has to outlive the call that
// reads it. A temporary lasts to the end of its full expression, which is enough for the cut
// frames below.
std::span<const std::uint8_t> bytes_of(const std::string& frame) {
  return {reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()};
}

// A small protobuf writer for the frames below; checked against frames that
// protoc encoded.
std::string varint(std::uint64_t v) {
  // Seven bits go out per byte, lowest first, and a set high bit says that more follow. The last
  // byte is written after the loop, so 0 still yields one byte. The key of field 315 with wire
  // type 2 is 315 * 8 + 2 = 2522: the loop emits 0xDA and leaves 19, which ends the varint as
  // 0x13.
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7F) | 0x80);
  out += static_cast<char>(v);
  return out;
}
// The field number is widened before the shift so that its top bits are not lost. The low three
// bits are the wire type: key(2, 3) is 0x13 and key(2, 4) is 0x14, the two bytes that the deep
// nesting cases repeat by hand.
std::string key(std::uint32_t field, std::uint32_t wire_type) { return varint((std::uint64_t{field} << 3) | wire_type); }
std::string bytes_field(std::uint32_t field, std::string_view value) {
  return key(field, 2) + varint(value.size()) + std::string(value);
}
std::string varint_field(std::uint32_t field, std::uint64_t value) { return key(field, 0) + varint(value); }
// A group carries no length and ends at an end key with the same field number. Cases with a
// missing or mismatched end are therefore put together from bare keys.
std::string group(std::uint32_t field, std::string_view inside) {
  return key(field, 3) + std::string(inside) + key(field, 4);
}

const std::string CHANNEL = "spot@public.aggre.bookTicker.v3.api.pb@10ms@BTCUSDT";
// Field 1 is the bid price and field 3 the ask, both as decimal text. Each takes a key byte, a
// length byte and three characters, so TICKER is 10 bytes. BODY puts a two-byte key and a one-byte
// length before it, 13 in total.
const std::string TICKER = bytes_field(1, "1.5") + bytes_field(3, "1.6");
const std::string BODY = bytes_field(315, TICKER);

TEST(MexcFeed, ReadsPushFramesIntoQuotesOrNothing) {
  const auto reference = quote("BTCUSDT", 123, 1.5, 1.6);
  const auto untimed = quote("BTCUSDT", std::nullopt, 1.5, 1.6);
  const std::string channel = bytes_field(1, CHANNEL);
  const std::string symbol = bytes_field(3, "BTCUSDT");
  const std::string send_time = varint_field(6, 123);
  const std::string head = channel + symbol + send_time;
  // Covers a varint, a fixed64, byte strings, a fixed32 and nested groups under numbers the feed
  // does not read. The outer group holds a varint under field 1, the channel's number in the
  // wrapper, so what is inside a skipped group must not be taken for a wrapper field.
  const std::string every_skipped_kind = varint_field(2, 5) + key(4, 1) + "12345678" + bytes_field(5, "x") +
                                         key(316, 5) + "1234" + group(2, varint_field(1, 1) + group(7, "")) +
                                         bytes_field(99999, "");
  // Known fields may come in any order and the last one wins, but a wrong wire type drops the
  // frame. Unknown fields are skipped, yet must still be well formed. Two limits worked out: nine
  // 0xff bytes fill 63 bits of a varint, so a tenth byte of 2 would set bit 64 and is refused; a
  // book ticker length of 9 instead of 10 leaves two bytes for an ask that claims three. Groups
  // must be accepted 90 deep and refused 200 deep.
  const struct {
    const char* name;
    std::string frame;
    // An empty optional means the whole frame is dropped. A missing send time is milder: the quote
    // is still expected, with no time in it.
    std::optional<ParsedQuote> expected;
  } cases[] = {
      {"reference push", head + BODY, reference},
      {"documented push", fixture("ws_aggre_bookTicker_BTCUSDT.bin"), quote("BTCUSDT", 1736412092433, 93387.28, 93387.29)},
      {"push with newer fields", fixture("ws_aggre_bookTicker_newer_fields.bin"),
       quote("BTCUSDT", 1710000000000, 99.9, 100.1)},
      {"push without an ask", fixture("ws_aggre_bookTicker_empty_ask.bin"), std::nullopt},
      {"push without a book ticker", fixture("ws_aggre_bookTicker_no_body.bin"), std::nullopt},
      {"body first", BODY + head, reference},
      {"no symbol: the channel's last part", channel + send_time + BODY, reference},
      {"channel without @", bytes_field(1, "BTCUSDT.raw") + send_time + BODY, quote("BTCUSDT.raw", 123, 1.5, 1.6)},
      {"channel ending in @", bytes_field(1, "spot@") + send_time + BODY, quote("", 123, 1.5, 1.6)},
      {"neither channel nor symbol", send_time + BODY, quote("", 123, 1.5, 1.6)},
      {"empty symbol wins over the channel", channel + bytes_field(3, "") + send_time + BODY, quote("", 123, 1.5, 1.6)},
      {"second symbol wins", channel + bytes_field(3, "ETHUSDT") + symbol + send_time + BODY, reference},
      {"no send time", channel + symbol + BODY, untimed},
      {"negative send time", channel + symbol + varint_field(6, static_cast<std::uint64_t>(-5)) + BODY,
       quote("BTCUSDT", -5, 1.5, 1.6)},
      {"last send time wins", channel + symbol + varint_field(6, 9) + send_time + BODY, reference},
      {"unknown fields of every kind", every_skipped_kind + head + every_skipped_kind + BODY, reference},
      {"unknown fields in the book ticker",
       head + bytes_field(315, varint_field(2, 1) + bytes_field(1, "1.5") + bytes_field(4, "7") + group(5, key(2, 5) + "abcd") +
                                   key(6, 1) + "12345678" + bytes_field(3, "1.6")),
       reference},
      {"field 0 inside skipped bytes is data", head + bytes_field(5, std::string("\x00\x01", 2)) + BODY, reference},
      {"book tickers merge", head + bytes_field(315, bytes_field(1, "1.5")) + bytes_field(315, bytes_field(3, "1.6")),
       reference},
      {"later price wins", head + bytes_field(315, TICKER) + bytes_field(315, bytes_field(1, "1.4")),
       quote("BTCUSDT", 123, 1.4, 1.6)},
      {"no book ticker", head, std::nullopt},
      {"empty frame", "", std::nullopt},
      {"empty book ticker", head + bytes_field(315, ""), std::nullopt},
      {"no ask price", head + bytes_field(315, bytes_field(1, "1.5")), std::nullopt},
      {"empty bid price", head + bytes_field(315, bytes_field(1, "") + bytes_field(3, "1.6")), std::nullopt},
      {"bid with a decimal comma", head + bytes_field(315, bytes_field(1, "1,5") + bytes_field(3, "1.6")), std::nullopt},
      {"ask with a blank", head + bytes_field(315, bytes_field(1, "1.5") + bytes_field(3, "1.6 ")), std::nullopt},
      {"prices pass unchecked", head + bytes_field(315, bytes_field(1, "0") + bytes_field(3, "-2")),
       quote("BTCUSDT", 123, 0, -2)},
      {"field 0 in the wrapper", head + key(0, 0) + varint(1) + BODY, std::nullopt},
      {"field 0 in the book ticker", head + bytes_field(315, TICKER + key(0, 0) + varint(1)), std::nullopt},
      {"field 0 inside a skipped group", head + group(2, key(0, 0) + varint(1)) + BODY, std::nullopt},
      {"send time as bytes", channel + symbol + bytes_field(6, "123") + BODY, std::nullopt},
      {"symbol as a varint", channel + varint_field(3, 1) + send_time + BODY, std::nullopt},
      {"channel as fixed32", key(1, 5) + "abcd" + symbol + send_time + BODY, std::nullopt},
      {"book ticker as a varint", head + varint_field(315, 1), std::nullopt},
      {"book ticker as a group", head + group(315, TICKER), std::nullopt},
      {"bid price as fixed32", head + bytes_field(315, key(1, 5) + "1.50" + bytes_field(3, "1.6")), std::nullopt},
      {"wire type 6", head + key(2, 6) + BODY, std::nullopt},
      {"wire type 7", head + key(2, 7) + BODY, std::nullopt},
      {"end group without a start", head + key(2, 4) + BODY, std::nullopt},
      {"group ended by another field", head + key(2, 3) + key(5, 4) + BODY, std::nullopt},
      {"group never ended", head + BODY + key(2, 3) + varint_field(1, 1), std::nullopt},
      {"groups nested beyond any real push", head + std::string(200, '\x13') + std::string(200, '\x14') + BODY,
       std::nullopt},
      {"groups nested a little", head + group(2, group(2, group(9, ""))) + BODY, reference},
      {"groups nested 90 deep", head + std::string(90, '\x13') + std::string(90, '\x14') + BODY, reference},
      {"varint of eleven bytes", head + key(2, 0) + std::string(10, '\xff') + '\x01' + BODY, std::nullopt},
      {"varint beyond 64 bits", head + key(2, 0) + std::string(9, '\xff') + '\x02' + BODY, std::nullopt},
      {"key beyond 32 bits", head + varint(std::uint64_t{1} << 35) + BODY, std::nullopt},
      {"length past the frame", head + key(315, 2) + varint(TICKER.size() + 1) + TICKER, std::nullopt},
      {"length past the book ticker", head + key(315, 2) + varint(TICKER.size() - 1) + TICKER, std::nullopt},
      {"fixed64 cut short", head + BODY + key(2, 1) + "1234567", std::nullopt},
      {"fixed32 cut short", head + BODY + key(2, 5) + "123", std::nullopt},
      {"symbol not UTF-8", channel + bytes_field(3, "BTC\xC0\xAF") + send_time + BODY, std::nullopt},
      {"channel with a surrogate", bytes_field(1, "spot@\xED\xA0\x80") + symbol + send_time + BODY, std::nullopt},
      {"bid cut inside a character", head + bytes_field(315, bytes_field(1, "1.5\xE2\x82") + bytes_field(3, "1.6")),
       std::nullopt},
      {"skipped bytes need not be UTF-8", head + bytes_field(5, "\xff\xfe") + BODY, reference},
      {"UTF-8 symbol", channel + bytes_field(3, "\xE4\xB8\xAD" "USDT") + send_time + BODY,
       quote("\xE4\xB8\xAD" "USDT", 123, 1.5, 1.6)},
  };
  // One feed reads the cases in turn, so anything kept from an earlier frame would show. The case
  // without a send time, for instance, follows several that carry 123.
  MexcFeed feed;
  for (const auto& c : cases) {
    EXPECT_EQ(feed.parse_binary(bytes_of(c.frame)), c.expected) << c.name;
  }
  // A frame cut anywhere (in a key, a length, a string, the book ticker) is
  // dropped whole.
  const std::string frame = head + BODY;
  // The full size is left out because that frame does give a quote. BODY comes last, so no shorter
  // piece holds a complete book ticker: at 64 of the 77 bytes the wrapper fields are whole and the
  // body is still absent.
  for (std::size_t size = 0; size < frame.size(); ++size) {
    EXPECT_EQ(parse_push(bytes_of(frame.substr(0, size))), std::nullopt) << "cut at " << size;
  }
  // Text frames never carry quotes.
  for (const std::string& text : {fixture("ws_pong.json"), fixture("ws_subscribe_response.json"), frame}) {
    // The last text is the very frame that parse_binary turns into a quote, so the refusal depends
    // on the kind of frame and not on its content.
    EXPECT_EQ(feed.parse_text(text), std::nullopt) << text;
  }
}

TEST(MexcFeed, WriterMatchesTheEncodedFixtures) {
  // Fields 2 and 4 are written here because the comparison covers each byte of the stored frame,
  // although the quotes never show them. The send time needs 41 bits and so a six-byte varint,
  // which takes the writer's loop through several rounds.
  const std::string ticker = bytes_field(1, "93387.28") + bytes_field(2, "3.73485") + bytes_field(3, "93387.29") +
                             bytes_field(4, "7.669875");
  EXPECT_EQ(bytes_field(1, "spot@public.aggre.bookTicker.v3.api.pb@100ms@BTCUSDT") + bytes_field(3, "BTCUSDT") +
                varint_field(6, 1736412092433) + bytes_field(315, ticker),
            fixture("ws_aggre_bookTicker_BTCUSDT.bin"));
}

TEST(MexcFeed, NamesSubscribesAndPings) {
  static_assert(VenueFeed<MexcFeed>);
  static_assert(MexcFeed::VENUE == Venue::Mexc);
  static_assert(MexcFeed::PING_EVERY == std::chrono::seconds(10));
  static_assert(MexcFeed::MAX_SUBSCRIPTIONS == 30u);
  const MexcFeed feed;
  EXPECT_EQ(feed.instrument("BTC"), "BTCUSDT");
  EXPECT_EQ(MexcFeed::subscribe_message("BTCUSDT"),
            R"({"method":"SUBSCRIPTION","params":["spot@public.aggre.bookTicker.v3.api.pb@10ms@BTCUSDT"]})");
  // A quote inside the instrument has to come out escaped, or the message would no longer be valid
  // JSON.
  EXPECT_EQ(MexcFeed::subscribe_message(R"(X"USDT)"),
            R"({"method":"SUBSCRIPTION","params":["spot@public.aggre.bookTicker.v3.api.pb@10ms@X\"USDT"]})");
  const std::vector<std::string> instruments = {"SOLUSDT", "BTCUSDT", "ETHUSDT"};
  // Expects one message per instrument in the order given. The names are deliberately unsorted, so
  // sorting them or joining them into one message would fail.
  EXPECT_EQ(feed.subscribe(instruments),
            (std::vector<std::string>{MexcFeed::subscribe_message("SOLUSDT"), MexcFeed::subscribe_message("BTCUSDT"),
                                      MexcFeed::subscribe_message("ETHUSDT")}));
  EXPECT_EQ(feed.ping(), R"({"method":"PING"})");
}

// Clearing the variable first keeps a value from the caller's environment out of the default
// check. The second expectation needs url() to read the variable again on a later call. The final
// unset leaves the default in place for tests that run afterwards in the same process.
TEST(MexcFeed, UrlIsASetting) {
  ::unsetenv("TOLVANE_MEXC_WS_URL");
  EXPECT_EQ(MexcFeed::url(), "wss://wbs-api.mexc.com/ws");
  ::setenv("TOLVANE_MEXC_WS_URL", "ws://127.0.0.1:9/ws", 1);
  EXPECT_EQ(MexcFeed::url(), "ws://127.0.0.1:9/ws");
  ::unsetenv("TOLVANE_MEXC_WS_URL");
}

}  // namespace
}  // namespace tolvane_core::feeds::mexc
