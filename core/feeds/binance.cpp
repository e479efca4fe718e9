/*
 * Builds the subscription request for a set of pairs and turns each ticker message back into a
 * quote. Only the stream name is lowercased: the quote carries the pair as the message spells it,
 * and the session drops quotes whose spelling differs from what instrument() built. No state
 * passes from one message to the next except the reused parser.
 */
#include "core/feeds/binance.hpp"

#include <array>

#include "platform/json/dom.hpp"
#include "platform/json/write.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::feeds::binance {

namespace json = platform::json;
namespace dom = json::dom;

std::string BinanceFeed::instrument(std::string_view symbol) {
  std::string out(symbol);
  out += "USDT";
  return out;
}

std::string BinanceFeed::stream_name(std::string_view instrument) {
  std::string out;
  // 11 is the length of "@bookTicker", so SOLUSDT reserves 7 + 11 = 18 characters.
  out.reserve(instrument.size() + 11);
  // Pair names are ASCII; other bytes pass unchanged rather than being
  // mangled by a locale.
  for (const char c : instrument) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  out += "@bookTicker";
  return out;
}

std::vector<std::string> BinanceFeed::subscribe(std::span<const std::string> instruments) {
  json::Ordered params = json::Ordered::array();
  for (const std::string& instrument : instruments) params.push_back(stream_name(instrument));
  json::Ordered message = json::Ordered::object();
  message["id"] = 1;
  message["method"] = "SUBSCRIBE";
  message["params"] = std::move(params);
  return {json::compact(message)};
}

std::optional<ParsedQuote> BinanceFeed::parse_text(std::string_view text) {
  const auto object = json::parse_object(parser_, text);
  if (!object) return std::nullopt;
  constexpr std::array<std::string_view, 3> keys = {"s", "b", "a"};
  // Filled in the order of keys, which the binding to s, b and a relies on. The views own no text,
  // so the quote takes its own copy of the pair name.
  std::array<std::string_view, 3> values;
  if (!json::required_strings_of(*object, keys, values)) return std::nullopt;
  const auto& [s, b, a] = values;
  const auto bid = platform::text::parse_price(b);
  if (!bid) return std::nullopt;
  const auto ask = platform::text::parse_price(a);
  if (!ask) return std::nullopt;
  return ParsedQuote{.instrument = std::string(s), .exchange_ms = std::nullopt, .bid = *bid, .ask = *ask};
}

}  // namespace tolvane_core::feeds::binance
