/*
 * Decodes the venue's binary protobuf pushes by hand and builds the JSON requests sent to it. A
 * Reader walks a range of bytes; decode_push uses it to collect the wrapper's fields in a Push,
 * handing the nested ticker to merge_book_ticker, and parse_push then settles the instrument and
 * parses the prices. Up to that last step the texts are views into the frame, so its bytes must
 * stay alive and unchanged until parse_push returns. Malformed bytes at any level drop the whole
 * frame.
 */
#include "core/feeds/mexc.hpp"

#include <cstring>
#include <limits>

#include "platform/json/write.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::feeds::mexc {

namespace {

namespace json = platform::json;

// The low three bits of a field key. They can also hold 6 and 7, which name no wire type and which
// Reader::key refuses.
enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

// Nested groups and messages deeper than this drop the frame: no real push
// nests at all, and a hostile one must not exhaust the stack.
constexpr int MAX_NESTING = 100;

// Field numbers of PushDataV3ApiWrapper and PublicAggreBookTickerV3Api.
constexpr std::uint32_t WRAPPER_CHANNEL = 1;
constexpr std::uint32_t WRAPPER_SYMBOL = 3;
constexpr std::uint32_t WRAPPER_SEND_TIME = 6;
constexpr std::uint32_t WRAPPER_BOOK_TICKER = 315;
constexpr std::uint32_t TICKER_BID_PRICE = 1;
constexpr std::uint32_t TICKER_ASK_PRICE = 3;

// A strict check: besides broken sequences it refuses overlong forms, surrogates and code points
// above 0x10FFFF.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    // Channels, symbols and prices are ASCII: take them eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word = 0;
      // Copying the bytes avoids an unaligned read, and the byte order does not matter because the
      // mask tests the same bit in each byte.
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t continuation = 0;
    std::uint32_t code = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. That is
    // why two-byte sequences need no range check further down.
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    // The bytes left include the lead byte, so a count equal to the continuation length is already
    // one short.
    if (static_cast<std::size_t>(end - p) <= continuation) return false;
    for (std::size_t i = 1; i <= continuation; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Catches what the lead byte alone does not show: E0 80 80 is an overlong form of 0, and ED A0
    // 80 decodes to the surrogate 0xD800.
    if (continuation == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return false;
    if (continuation == 3 && (code < 0x10000 || code > 0x10FFFF)) return false;
    p += continuation + 1;
  }
  return true;
}

// The wire format over one message's bytes. Every read fails rather than
// running past the end.
class Reader {
 public:
  Reader(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  bool at_end() const { return p_ == end_; }

  // Seven bits per byte, lowest group first, with the high bit set on every byte but the last: AC
  // 02 is 0x2C + (2 << 7) = 300. The output is written only on success, but the position moves on
  // even when the read fails, so a caller has to give up the message then.
  bool varint(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      const std::uint8_t byte = *p_++;
      // The tenth byte holds the 64th bit only.
      if (i == 9 && byte > 1) return false;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        out = value;
        return true;
      }
    }
    return false;
  }

  // Splits a key into field number and wire type. The ticker's field 315 with type 2 is 315 * 8 +
  // 2 = 2522, sent as the bytes DA 13. Field number 0 is refused.
  bool key(std::uint32_t& field, std::uint32_t& wire_type) {
    std::uint64_t key = 0;
    if (!varint(key) || key > std::numeric_limits<std::uint32_t>::max()) return false;
    wire_type = static_cast<std::uint32_t>(key & 7);
    field = static_cast<std::uint32_t>(key >> 3);
    return wire_type <= Fixed32 && field != 0;
  }

  bool length_delimited(std::string_view& out) {
    std::uint64_t length = 0;
    // The length is compared as 64 bits with what is left before the pointer moves, so an
    // oversized one can neither wrap nor lead past the end.
    if (!varint(length) || length > static_cast<std::uint64_t>(end_ - p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(length));
    p_ += length;
    return true;
  }

  bool string(std::string_view& out) { return length_delimited(out) && valid_utf8(out); }

  // Gives the nested message a reader bounded by its own bytes, so a damaged inner field cannot
  // reach into the outer message. This reader already stands behind the nested one.
  bool message(Reader& out) {
    std::string_view bytes;
    if (!length_delimited(bytes)) return false;
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
    out = Reader(begin, begin + bytes.size());
    return true;
  }

  // Skips the value of a field this reader does not name, by its wire type.
  bool skip(std::uint32_t field, std::uint32_t wire_type, int depth) {
    switch (wire_type) {
      case Varint: {
        std::uint64_t ignored = 0;
        return varint(ignored);
      }
      case Fixed64: return advance(8);
      // The content is neither checked as UTF-8 nor entered, so a nested message in an unnamed
      // field adds nothing to the depth.
      case LengthDelimited: {
        std::string_view ignored;
        return length_delimited(ignored);
      }
      case Fixed32: return advance(4);
      case StartGroup: {
        // Each open group adds one to the depth. Starting from 0 in the wrapper, 100 nested groups
        // pass and the 101st is refused.
        if (depth >= MAX_NESTING) return false;
        for (;;) {
          std::uint32_t inner_field = 0;
          std::uint32_t inner_type = 0;
          if (!key(inner_field, inner_type)) return false;  // the end of the bytes included
          // A group must be closed by an end key with its own field number; a different number
          // means broken nesting.
          if (inner_type == EndGroup) return inner_field == field;
          if (!skip(inner_field, inner_type, depth + 1)) return false;
        }
      }
      default: return false;  // an end-group key with no group open
    }
  }

 private:
  bool advance(std::size_t n) {
    // Compares the remaining length instead of computing p_ + n first, since a pointer beyond the
    // end of the buffer is undefined behaviour.
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

struct BookTicker {
  std::string_view bid_price;
  std::string_view ask_price;
};

struct Push {
  std::string_view channel;
  // Optional so that a symbol that was sent, even an empty one, is told from a missing one; only
  // the missing one makes parse_push fall back to the channel name.
  std::optional<std::string_view> symbol;
  std::optional<std::int64_t> send_time;
  std::optional<BookTicker> book_ticker;
};

// A repeated book ticker merges into the first: each field's last value wins.
bool merge_book_ticker(Reader reader, BookTicker& ticker) {
  while (!reader.at_end()) {
    std::uint32_t field = 0;
    std::uint32_t wire_type = 0;
    if (!reader.key(field, wire_type)) return false;
    switch (field) {
      case TICKER_BID_PRICE:
        if (wire_type != LengthDelimited || !reader.string(ticker.bid_price)) return false;
        break;
      case TICKER_ASK_PRICE:
        if (wire_type != LengthDelimited || !reader.string(ticker.ask_price)) return false;
        break;
      default:
        // The depth starts at 1 because the ticker already lies one level inside the wrapper.
        if (!reader.skip(field, wire_type, 1)) return false;
    }
  }
  return true;
}

// Takes the fields in whatever order they arrive, and a repeated plain field keeps its last value.
// A named field with an unexpected wire type fails the frame instead of being skipped.
bool decode_push(Reader reader, Push& push) {
  while (!reader.at_end()) {
    std::uint32_t field = 0;
    std::uint32_t wire_type = 0;
    if (!reader.key(field, wire_type)) return false;
    switch (field) {
      case WRAPPER_CHANNEL:
        if (wire_type != LengthDelimited || !reader.string(push.channel)) return false;
        break;
      case WRAPPER_SYMBOL: {
        std::string_view symbol;
        if (wire_type != LengthDelimited || !reader.string(symbol)) return false;
        push.symbol = symbol;
        break;
      }
      case WRAPPER_SEND_TIME: {
        std::uint64_t raw = 0;
        if (wire_type != Varint || !reader.varint(raw)) return false;
        push.send_time = static_cast<std::int64_t>(raw);  // two's complement, as int64 is sent
        break;
      }
      case WRAPPER_BOOK_TICKER: {
        // An empty placeholder, replaced by message() before it is read.
        Reader inner(nullptr, nullptr);
        if (wire_type != LengthDelimited || !reader.message(inner)) return false;
        // Created only once, so that a second ticker field adds to the first: a bid in one and an
        // ask in the other still make a full quote.
        if (!push.book_ticker) push.book_ticker.emplace();
        if (!merge_book_ticker(inner, *push.book_ticker)) return false;
        break;
      }
      default:
        if (!reader.skip(field, wire_type, 0)) return false;
    }
  }
  return true;
}

}  // namespace

std::string MexcFeed::instrument(std::string_view symbol) {
  std::string out(symbol);
  out += "USDT";
  return out;
}

std::string MexcFeed::subscribe_message(std::string_view instrument) {
  std::string channel(BOOK_TICKER_CHANNEL_PREFIX);
  channel += instrument;
  json::Ordered message = json::Ordered::object();
  message["method"] = "SUBSCRIPTION";
  message["params"] = json::Ordered::array();
  message["params"].push_back(std::move(channel));
  return json::compact(message);
}

std::string MexcFeed::ping() { return R"({"method":"PING"})"; }

std::optional<ParsedQuote> MexcFeed::parse_binary(std::span<const std::uint8_t> bytes) { return parse_push(bytes); }

std::optional<ParsedQuote> parse_push(std::span<const std::uint8_t> frame) {
  Push push;
  // An empty frame decodes successfully, as the reader is at its end at once, and is then turned
  // away for having no ticker.
  if (!decode_push(Reader(frame.data(), frame.data() + frame.size()), push)) return std::nullopt;
  if (!push.book_ticker) return std::nullopt;
  std::string_view instrument;
  if (push.symbol) {
    instrument = *push.symbol;
  } else {
    // Without a symbol field, the instrument is the text after the channel's last "@": "x@BTCUSDT"
    // gives "BTCUSDT". A channel without "@" is taken whole.
    const std::size_t at = push.channel.rfind('@');
    instrument = at == std::string_view::npos ? push.channel : push.channel.substr(at + 1);
  }
  const auto bid = platform::text::parse_price(push.book_ticker->bid_price);
  if (!bid) return std::nullopt;
  const auto ask = platform::text::parse_price(push.book_ticker->ask_price);
  if (!ask) return std::nullopt;
  // The instrument is copied because its view points into the frame, which the quote may outlive.
  return ParsedQuote{.instrument = std::string(instrument), .exchange_ms = push.send_time, .bid = *bid, .ask = *ask};
}

}  // namespace tolvane_core::feeds::mexc
