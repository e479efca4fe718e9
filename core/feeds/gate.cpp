/*
 * Builds the JSON messages sent to the venue and turns its text frames into quotes. The forms that
 * read the clock delegate to the _at forms, whose output depends on their arguments alone. An
 * incoming frame passes through one walk over the envelope's members, a filter on channel and
 * event, and the parsing of both prices; a failure at any of these steps yields no quote.
 */
#include "core/feeds/gate.hpp"

#include <array>
#include <chrono>
#include <cstdint>

#include "platform/json/dom.hpp"
#include "platform/json/write.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::feeds::gate {

namespace {

namespace json = platform::json;
namespace dom = json::dom;

// The record under "result": the strings "s", "b" and "a", in that order.
using BookTicker = std::array<std::string_view, 3>;
// parse_text unpacks the array by position as instrument, bid and ask, so this order and that
// unpacking must change together.
constexpr BookTicker BOOK_TICKER_KEYS = {"s", "b", "a"};

bool read_book_ticker(dom::object object, BookTicker& ticker) {
  return json::required_strings_of(object, BOOK_TICKER_KEYS, ticker);
}

// The position of a key here is the number the switch in parse_text receives: "time_ms" is 0, and
// "result", at 3, takes the default branch.
constexpr std::array<std::string_view, 4> ENVELOPE_KEYS = {"time_ms", "channel", "event", "result"};

}  // namespace

std::uint64_t unix_now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before the epoch gives a negative count, which the cast alone would wrap to a huge
  // unsigned value.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string GateFeed::instrument(std::string_view symbol) {
  std::string out(symbol);
  out += "_USDT";
  return out;
}

std::string GateFeed::subscribe_message(std::string_view instrument) {
  return subscribe_message_at(instrument, unix_now_seconds());
}

std::string GateFeed::subscribe_message_at(std::string_view instrument, std::uint64_t unix_seconds) {
  json::Ordered message = json::Ordered::object();
  message["time"] = unix_seconds;
  message["channel"] = "spot.book_ticker";
  message["event"] = "subscribe";
  message["payload"] = json::Ordered::array();
  message["payload"].push_back(std::string(instrument));
  return json::compact(message);
}

std::string GateFeed::ping() { return ping_at(unix_now_seconds()); }

std::string GateFeed::ping_at(std::uint64_t unix_seconds) {
  json::Ordered message = json::Ordered::object();
  message["time"] = unix_seconds;
  message["channel"] = "spot.ping";
  return json::compact(message);
}

std::optional<ParsedQuote> GateFeed::parse_text(std::string_view text) {
  const auto envelope = json::parse_object(parser_, text);
  if (!envelope) return std::nullopt;
  std::optional<std::int64_t> time_ms;
  std::string_view channel;  // missing, null and empty alike match nothing below
  std::string_view event;
  std::optional<BookTicker> result;
  std::uint64_t seen = 0;
  const bool ok = json::walk_members(*envelope, ENVELOPE_KEYS, seen, [&](std::size_t key, dom::element value) {
    switch (key) {
      case 0: return json::optional_i64_of(value, time_ms);
      case 1: return json::string_or_null_of(value, channel);
      case 2: return json::string_or_null_of(value, event);
      default: return json::optional_record_of(value, result, read_book_ticker);
    }
  });
  if (!ok) return std::nullopt;
  // The test of the result also guards the dereference on the next line.
  if (channel != "spot.book_ticker" || event != "update" || !result) return std::nullopt;
  const auto& [instrument, b, a] = *result;
  const auto bid = platform::text::parse_price(b);
  if (!bid) return std::nullopt;
  const auto ask = platform::text::parse_price(a);
  if (!ask) return std::nullopt;
  // The ticker holds views that do not own their text, so the instrument is copied into the quote.
  return ParsedQuote{.instrument = std::string(instrument), .exchange_ms = time_ms, .bid = *bid, .ask = *ask};
}

}  // namespace tolvane_core::feeds::gate
