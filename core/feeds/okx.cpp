#include "core/feeds/okx.hpp"

#include <charconv>
#include <cstdint>

#include "platform/json/write.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::feeds::okx {

namespace {

namespace json = platform::json;
using platform::rt::Result;

struct Arg {
  std::string_view inst_id;
};

Result<void> read_value(json::Value v, Arg& arg) { return v.read_object(json::required("instId", arg.inst_id)); }

// One side of the book: every level must be a list of strings even though
// only the first string of the first level, its price, is used.
struct Levels {
  std::optional<std::string_view> best_price;
};

Result<void> read_value(json::Value v, Levels& levels) {
  auto list = v.array();
  if (!list) return std::unexpected(std::move(list.error()));
  bool first_level = true;
  for (const json::Value level : *list) {
    auto entries = level.array();
    if (!entries) return std::unexpected(std::move(entries.error()));
    bool first_entry = true;
    for (const json::Value entry : *entries) {
      auto text = entry.string();
      if (!text) return std::unexpected(std::move(text.error()));
      if (first_level && first_entry) levels.best_price = *text;
      first_entry = false;
    }
    first_level = false;
  }
  return {};
}

struct Bbo {
  Levels bids;
  Levels asks;
  std::optional<std::string_view> ts;
};

Result<void> read_value(json::Value v, Bbo& bbo) {
  return v.read_object(json::required("bids", bbo.bids), json::required("asks", bbo.asks),
                       json::optional("ts", bbo.ts));
}

// The "data" list: every element must read as a Bbo; only the first is used.
struct Data {
  std::optional<Bbo> first;
};

Result<void> read_value(json::Value v, Data& data) {
  auto list = v.array();
  if (!list) return std::unexpected(std::move(list.error()));
  for (const json::Value element : *list) {
    Bbo bbo;
    if (auto r = read_value(element, bbo); !r) return r;
    if (!data.first) data.first = bbo;
  }
  return {};
}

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
  auto root = parser_.parse(text);
  if (!root) return std::nullopt;
  std::optional<Arg> arg;
  std::optional<Data> data;
  if (!root->read_object(json::optional("arg", arg), json::optional("data", data))) return std::nullopt;
  if (!arg || !data || !data->first) return std::nullopt;
  const Bbo& bbo = *data->first;
  if (!bbo.bids.best_price || !bbo.asks.best_price) return std::nullopt;
  const auto bid = platform::text::parse_price(*bbo.bids.best_price);
  if (!bid) return std::nullopt;
  const auto ask = platform::text::parse_price(*bbo.asks.best_price);
  if (!ask) return std::nullopt;
  return ParsedQuote{
      .instrument = std::string(arg->inst_id),
      .exchange_ms = bbo.ts ? parse_millis(*bbo.ts) : std::nullopt,
      .bid = *bid,
      .ask = *ask,
  };
}

}  // namespace tolvane_core::feeds::okx
