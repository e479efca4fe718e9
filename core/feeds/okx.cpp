#include "core/feeds/okx.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "platform/json/dom.hpp"
#include "platform/json/write.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::feeds::okx {

namespace {

namespace json = platform::json;
namespace dom = json::dom;

// One side of the book: every level must be a list of strings even though
// only the first string of the first level, its price, is used.
bool read_levels(dom::element e, std::optional<std::string_view>& best_price) {
  dom::array list;
  if (e.get_array().get(list)) return false;
  bool first_level = true;
  for (const dom::element level : list) {
    dom::array entries;
    if (level.get_array().get(entries)) return false;
    bool first_entry = true;
    for (const dom::element entry : entries) {
      std::string_view text;
      if (!json::string_of(entry, text)) return false;
      if (first_level && first_entry) best_price = text;
      first_entry = false;
    }
    first_level = false;
  }
  return true;
}

// One element of "data": "bids" and "asks" required, "ts" a string or null.
struct Bbo {
  std::optional<std::string_view> best_bid;
  std::optional<std::string_view> best_ask;
  std::optional<std::string_view> ts;
};

constexpr std::array<std::string_view, 3> BBO_KEYS = {"bids", "asks", "ts"};
constexpr std::uint64_t BBO_REQUIRED = 0b011;

bool read_bbo(dom::element e, Bbo& bbo) {
  dom::object object;
  if (e.get_object().get(object)) return false;
  std::uint64_t seen = 0;
  const bool ok = json::walk_members(object, BBO_KEYS, seen, [&](std::size_t key, dom::element value) {
    switch (key) {
      case 0: return read_levels(value, bbo.best_bid);
      case 1: return read_levels(value, bbo.best_ask);
      default: return json::optional_string_of(value, bbo.ts);
    }
  });
  return ok && (seen & BBO_REQUIRED) == BBO_REQUIRED;
}

// The "data" list, or null: every element must read as a Bbo; only the first
// is used.
bool read_data(dom::element e, std::optional<Bbo>& first) {
  if (e.is_null()) return true;
  dom::array list;
  if (e.get_array().get(list)) return false;
  for (const dom::element element : list) {
    if (first) {
      Bbo later;
      if (!read_bbo(element, later)) return false;
    } else {
      if (!read_bbo(element, first.emplace())) return false;
    }
  }
  return true;
}

// "arg": an object with the string "instId".
bool read_arg(dom::object object, std::string_view& inst_id) {
  constexpr std::array<std::string_view, 1> keys = {"instId"};
  std::array<std::string_view, 1> values;
  if (!json::required_strings_of(object, keys, values)) return false;
  inst_id = values[0];
  return true;
}

constexpr std::array<std::string_view, 2> ENVELOPE_KEYS = {"arg", "data"};

// A decimal integer: an optional sign and at least one digit, nothing else,
// within 64 bits. from_chars alone would refuse the "+" and accept nothing
// else that matters here.
std::optional<std::int64_t> parse_millis(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string OkxFeed::instrument(std::string_view symbol) {
  std::string out(symbol);
  out += "-USDT";
  return out;
}

std::string OkxFeed::subscribe_message(std::string_view instrument) {
  json::Ordered arg = json::Ordered::object();
  arg["channel"] = "bbo-tbt";
  arg["instId"] = std::string(instrument);
  json::Ordered message = json::Ordered::object();
  message["op"] = "subscribe";
  message["args"] = json::Ordered::array();
  message["args"].push_back(std::move(arg));
  return json::compact(message);
}

std::string OkxFeed::ping() { return "ping"; }

std::optional<ParsedQuote> OkxFeed::parse_text(std::string_view text) {
  const auto envelope = json::parse_object(parser_, text);
  if (!envelope) return std::nullopt;
  std::optional<std::string_view> inst_id;
  std::optional<Bbo> bbo;
  std::uint64_t seen = 0;
  const bool ok = json::walk_members(*envelope, ENVELOPE_KEYS, seen, [&](std::size_t key, dom::element value) {
    return key == 0 ? json::optional_record_of(value, inst_id, read_arg) : read_data(value, bbo);
  });
  if (!ok || !inst_id || !bbo) return std::nullopt;
  if (!bbo->best_bid || !bbo->best_ask) return std::nullopt;
  const auto bid = platform::text::parse_price(*bbo->best_bid);
  if (!bid) return std::nullopt;
  const auto ask = platform::text::parse_price(*bbo->best_ask);
  if (!ask) return std::nullopt;
  return ParsedQuote{
      .instrument = std::string(*inst_id),
      .exchange_ms = bbo->ts ? parse_millis(*bbo->ts) : std::nullopt,
      .bid = *bid,
      .ask = *ask,
  };
}

}  // namespace tolvane_core::feeds::okx
