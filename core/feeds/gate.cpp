#include "core/feeds/gate.hpp"

#include <chrono>

#include "platform/json/write.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::feeds::gate {

namespace {

namespace json = platform::json;
using platform::rt::Result;

struct BookTicker {
  std::string_view s;
  std::string_view b;
  std::string_view a;
};

Result<void> read_value(json::Value v, BookTicker& t) {
  return v.read_object(json::required("s", t.s), json::required("b", t.b), json::required("a", t.a));
}

}  // namespace

std::uint64_t unix_now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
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
  auto root = parser_.parse(text);
  if (!root) return std::nullopt;
  std::optional<std::int64_t> time_ms;
  std::optional<std::string_view> channel;
  std::optional<std::string_view> event;
  std::optional<BookTicker> result;
  if (!root->read_object(json::optional("time_ms", time_ms), json::optional("channel", channel),
                         json::optional("event", event), json::optional("result", result))) {
    return std::nullopt;
  }
  if (channel != "spot.book_ticker" || event != "update" || !result) return std::nullopt;
  const auto bid = platform::text::parse_price(result->b);
  if (!bid) return std::nullopt;
  const auto ask = platform::text::parse_price(result->a);
  if (!ask) return std::nullopt;
  return ParsedQuote{.instrument = std::string(result->s), .exchange_ms = time_ms, .bid = *bid, .ask = *ask};
}

}  // namespace tolvane_core::feeds::gate
