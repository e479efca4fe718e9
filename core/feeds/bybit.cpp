#include "core/feeds/bybit.hpp"

#include <array>
#include <cstdint>

#include "platform/json/dom.hpp"
#include "platform/json/write.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::feeds::bybit {

namespace {

namespace json = platform::json;
namespace dom = json::dom;

constexpr std::string_view TOPIC_PREFIX = "orderbook.1.";

// One side's list of levels, each exactly [price, size] as strings. Every
// level must have that shape; only the first is used.
struct Levels {
  bool empty = true;
  std::string_view price;
  std::string_view size;
};

bool read_levels(dom::element e, Levels& levels) {
  dom::array list;
  if (e.get_array().get(list)) return false;
  for (const dom::element level : list) {
    dom::array pair;
    if (level.get_array().get(pair)) return false;
    if (pair.size() != 2) return false;  // a level holds exactly a price and a size
    auto it = pair.begin();
    std::string_view price;
    if (!json::string_of(*it, price)) return false;
    std::string_view size;
    if (!json::string_of(*++it, size)) return false;
    if (levels.empty) {
      levels.empty = false;
      levels.price = price;
      levels.size = size;
    }
  }
  return true;
}

// "data": "b" and "a" may be missing (no levels) but not null.
struct Book {
  Levels b;
  Levels a;
};

constexpr std::array<std::string_view, 2> BOOK_KEYS = {"b", "a"};

bool read_book(dom::object object, Book& book) {
  std::uint64_t seen = 0;
  return json::walk_members(object, BOOK_KEYS, seen, [&](std::size_t key, dom::element value) {
    return read_levels(value, key == 0 ? book.b : book.a);
  });
}

constexpr std::array<std::string_view, 4> ENVELOPE_KEYS = {"topic", "type", "ts", "data"};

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
  const auto envelope = json::parse_object(parser_, text);
  if (!envelope) return std::nullopt;
  std::optional<std::string_view> topic;
  std::string_view type;  // missing, null and empty alike are a change
  std::optional<std::int64_t> ts;
  std::optional<Book> data;
  std::uint64_t seen = 0;
  const bool ok = json::walk_members(*envelope, ENVELOPE_KEYS, seen, [&](std::size_t key, dom::element value) {
    switch (key) {
      case 0: return json::optional_string_of(value, topic);
      case 1: return json::string_or_null_of(value, type);
      case 2: return json::optional_i64_of(value, ts);
      default: return json::optional_record_of(value, data, read_book);
    }
  });
  if (!ok) return std::nullopt;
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
