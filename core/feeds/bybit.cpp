#include "core/feeds/bybit.hpp"

#include <cstdint>

#include "platform/json/write.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::feeds::bybit {

namespace {

namespace json = platform::json;
using platform::rt::Result;

constexpr std::string_view TOPIC_PREFIX = "orderbook.1.";

// One side's list of levels, each exactly [price, size] as strings. Every
// level must have that shape; only the first is used.
struct Levels {
  bool empty = true;
  std::string_view price;
  std::string_view size;
};

Result<void> read_value(json::Value v, Levels& levels) {
  auto list = v.array();
  if (!list) return std::unexpected(std::move(list.error()));
  for (const json::Value level : *list) {
    auto pair = level.array();
    if (!pair) return std::unexpected(std::move(pair.error()));
    if (pair->size() != 2) return platform::rt::fail("a level holds exactly a price and a size");
    auto it = pair->begin();
    auto price = (*it).string();
    if (!price) return std::unexpected(std::move(price.error()));
    auto size = (*++it).string();
    if (!size) return std::unexpected(std::move(size.error()));
    if (levels.empty) {
      levels.empty = false;
      levels.price = *price;
      levels.size = *size;
    }
  }
  return {};
}

struct Book {
  Levels b;
  Levels a;
};

Result<void> read_value(json::Value v, Book& book) {
  return v.read_object(json::defaulted("b", book.b), json::defaulted("a", book.a));
}

// What the first level of one side says about that side.
struct SideUpdate {
  enum Kind : std::uint8_t { NoInformation, Removed, Price } kind = NoInformation;
  double price = 0.0;
};

SideUpdate level_price(const Levels& levels) {
  if (levels.empty) return {};
  const auto size = platform::text::parse_price(levels.size);
  if (!size) return {};
  if (*size == 0.0) return {SideUpdate::Removed};
  const auto price = platform::text::parse_price(levels.price);
  if (!price) return {};
  return {SideUpdate::Price, *price};
}

// A snapshot is the whole picture: a side it does not price is gone.
void replace(std::optional<double>& side, SideUpdate update) {
  if (update.kind == SideUpdate::Price) {
    side = update.price;
  } else {
    side.reset();
  }
}

// Any other message changes only what it names.
void change(std::optional<double>& side, SideUpdate update) {
  switch (update.kind) {
    case SideUpdate::NoInformation: break;
    case SideUpdate::Removed: side.reset(); break;
    case SideUpdate::Price: side = update.price; break;
  }
}

}  // namespace

std::string BybitFeed::instrument(std::string_view symbol) {
  std::string out(symbol);
  out += "USDT";
  return out;
}

std::string BybitFeed::subscribe_message(std::string_view instrument) {
  std::string topic(TOPIC_PREFIX);
  topic += instrument;
  json::Ordered message = json::Ordered::object();
  message["op"] = "subscribe";
  message["args"] = json::Ordered::array();
  message["args"].push_back(std::move(topic));
  return json::compact(message);
}

std::string BybitFeed::ping() { return R"({"op":"ping"})"; }

std::optional<ParsedQuote> BybitFeed::parse_text(std::string_view text) {
  auto root = parser_.parse(text);
  if (!root) return std::nullopt;
  std::optional<std::string_view> topic;
  std::optional<std::string_view> type;
  std::optional<std::int64_t> ts;
  std::optional<Book> data;
  if (!root->read_object(json::optional("topic", topic), json::optional("type", type), json::optional("ts", ts),
                         json::optional("data", data))) {
    return std::nullopt;
  }
  if (!topic || !topic->starts_with(TOPIC_PREFIX)) return std::nullopt;
  const std::string_view instrument = topic->substr(TOPIC_PREFIX.size());
  if (!data) return std::nullopt;

  auto entry = books.find(instrument);
  if (entry == books.end()) entry = books.emplace(std::string(instrument), BookTop{}).first;
  BookTop& top = entry->second;
  const SideUpdate bid = level_price(data->b);
  const SideUpdate ask = level_price(data->a);
  if (type == "snapshot") {
    replace(top.bid, bid);
    replace(top.ask, ask);
  } else {
    change(top.bid, bid);
    change(top.ask, ask);
  }
  if (!top.bid || !top.ask) return std::nullopt;
  return ParsedQuote{.instrument = std::string(instrument), .exchange_ms = ts, .bid = *top.bid, .ask = *top.ask};
}

void BybitFeed::reset() { books.clear(); }

}  // namespace tolvane_core::feeds::bybit
