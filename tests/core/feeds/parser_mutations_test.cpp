// The JSON venue parsers walk the parsed document by hand for speed. Here each
// one is held against a reference reader built from the declarative slots of
// platform/json, over every small mutation of real and hand-made frames: a
// byte deleted, replaced or inserted, a member inserted anywhere. Both must
// accept the same frames and read the same quote from them (Bybit: and leave
// the same books).
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/feeds/binance.hpp"
#include "core/feeds/bybit.hpp"
#include "core/feeds/gate.hpp"
#include "core/feeds/okx.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "tests/core/feeds/feed_fixtures.hpp"

namespace tolvane_core::feeds {

// ---- reference readers -------------------------------------------------------

namespace reference {

namespace json = platform::json;
using platform::rt::Result;
using platform::text::parse_price;

// The members are views of characters held elsewhere, so the readers copy the symbol into a string
// before they return a quote.
struct BookTicker {
  std::string_view s, b, a;
};
// Overloads of read_value such as this one let a slot hold a struct: gate reads its nested result
// through it, while binance calls it directly on the root.
Result<void> read_value(json::Value v, BookTicker& t) {
  return v.read_object(json::required("s", t.s), json::required("b", t.b), json::required("a", t.a));
}

// The shape is checked first and the prices second, and a failure at either step gives nothing.
// The time is always empty because no slot reads one.
std::optional<ParsedQuote> binance(json::Parser& parser, std::string_view text) {
  auto root = parser.parse(text);
  if (!root) return std::nullopt;
  BookTicker t;
  if (!read_value(*root, t)) return std::nullopt;
  const auto bid = parse_price(t.b);
  const auto ask = parse_price(t.a);
  if (!bid || !ask) return std::nullopt;
  return ParsedQuote{std::string(t.s), std::nullopt, *bid, *ask};
}

std::optional<ParsedQuote> gate(json::Parser& parser, std::string_view text) {
  auto root = parser.parse(text);
  if (!root) return std::nullopt;
  std::optional<std::int64_t> time_ms;
  std::optional<std::string_view> channel, event;
  std::optional<BookTicker> result;
  // Slots check types while reading, so a member of the wrong type fails the frame before the
  // channel is looked at.
  if (!root->read_object(json::optional("time_ms", time_ms), json::optional("channel", channel),
                         json::optional("event", event), json::optional("result", result))) {
    return std::nullopt;
  }
  // An empty optional compares unequal to a string, so a missing channel or event is turned away
  // here without a test of its own.
  if (channel != "spot.book_ticker" || event != "update" || !result) return std::nullopt;
  const auto bid = parse_price(result->b);
  const auto ask = parse_price(result->a);
  if (!bid || !ask) return std::nullopt;
  return ParsedQuote{std::string(result->s), time_ms, *bid, *ask};
}

struct OkxArg {
  std::string_view inst_id;
};
Result<void> read_value(json::Value v, OkxArg& arg) { return v.read_object(json::required("instId", arg.inst_id)); }

struct OkxLevels {
  std::optional<std::string_view> best;
};
// The whole list is read although one string is kept, so that a bad entry in a later level fails
// the frame. An empty list or an empty first level is not an error here; best stays unset and okx
// then returns nothing. The kept view stays valid after the list is gone, since the list owns
// views and not characters.
Result<void> read_value(json::Value v, OkxLevels& levels) {
  std::vector<std::vector<std::string_view>> list;
  if (auto r = json::read_value(v, list); !r) return r;
  if (!list.empty() && !list.front().empty()) levels.best = list.front().front();
  return {};
}

struct OkxBbo {
  OkxLevels bids, asks;
  std::optional<std::string_view> ts;
};
Result<void> read_value(json::Value v, OkxBbo& bbo) {
  return v.read_object(json::required("bids", bbo.bids), json::required("asks", bbo.asks),
                       json::optional("ts", bbo.ts));
}

// from_chars takes a minus sign but no plus, so the plus is removed by hand. The digit test after
// it is what refuses "+-5", which would otherwise be read as -5.
std::optional<std::int64_t> millis(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both conditions are needed: an overflow sets ec, while "12a" parses as 12 without an error and
  // only shows by ptr stopping before the end.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ParsedQuote> okx(json::Parser& parser, std::string_view text) {
  auto root = parser.parse(text);
  if (!root) return std::nullopt;
  std::optional<OkxArg> arg;
  std::optional<std::vector<OkxBbo>> data;
  // Reading data as a vector checks each element, even though the first alone supplies the quote.
  if (!root->read_object(json::optional("arg", arg), json::optional("data", data))) return std::nullopt;
  if (!arg || !data || data->empty()) return std::nullopt;
  const OkxBbo& bbo = data->front();
  if (!bbo.bids.best || !bbo.asks.best) return std::nullopt;
  const auto bid = parse_price(*bbo.bids.best);
  const auto ask = parse_price(*bbo.asks.best);
  if (!bid || !ask) return std::nullopt;
  // A ts that is present but unreadable leaves the quote untimed instead of dropping it.
  return ParsedQuote{std::string(arg->inst_id), bbo.ts ? millis(*bbo.ts) : std::nullopt, *bid, *ask};
}

struct BybitLevels {
  std::vector<std::vector<std::string_view>> list;
};
Result<void> read_value(json::Value v, BybitLevels& levels) {
  if (auto r = json::read_value(v, levels.list); !r) return r;
  // Levels need exactly two entries. This runs while the frame is being read, so a bad level fails
  // it before any book is touched, and apply can index entries 0 and 1 without a check.
  for (const auto& level : levels.list) {
    if (level.size() != 2) return platform::rt::fail("not a price and a size");
  }
  return {};
}

struct BybitBook {
  BybitLevels b, a;
};
Result<void> read_value(json::Value v, BybitBook& book) {
  // An absent side becomes an empty list, which apply treats as no information.
  return v.read_object(json::defaulted("b", book.b), json::defaulted("a", book.a));
}

// The first level's word on one side: nothing, removed, or a price.
void apply(std::optional<double>& side, const BybitLevels& levels, bool snapshot) {
  // Two layers give three states: outer empty for no information, inner empty for a removed level,
  // and a price. With a bid of 10 and an ask of 11, a delta with b [["1","2"]] and a
  // [["3","0"],["4","1"]] sets the bid to 1 and removes the ask; the level at 4 is ignored because
  // only the first one counts.
  std::optional<std::optional<double>> update;  // absent: no information
  if (!levels.list.empty()) {
    const auto size = parse_price(levels.list.front()[1]);
    if (size && *size == 0.0) {
      update.emplace();
    } else if (size) {
      if (const auto price = parse_price(levels.list.front()[0])) update.emplace(*price);
    }
  }
  // The two kinds differ when there is no information: a snapshot empties the side, a delta leaves
  // the earlier price standing.
  if (snapshot) {
    side = update ? *update : std::nullopt;
  } else if (update) {
    side = *update;
  }
}

std::optional<ParsedQuote> bybit(json::Parser& parser, bybit::Books& books, std::string_view text) {
  auto root = parser.parse(text);
  if (!root) return std::nullopt;
  std::optional<std::string_view> topic, type;
  std::optional<std::int64_t> ts;
  std::optional<BybitBook> data;
  if (!root->read_object(json::optional("topic", topic), json::optional("type", type), json::optional("ts", ts),
                         json::optional("data", data))) {
    return std::nullopt;
  }
  constexpr std::string_view prefix = "orderbook.1.";
  if (!topic || !topic->starts_with(prefix) || !data) return std::nullopt;
  const std::string instrument(topic->substr(prefix.size()));
  // The lookup creates an empty book for a new instrument, even if the frame then yields no quote.
  // The books are compared as well, so the feed has to do the same.
  bybit::BookTop& top = books[instrument];
  // Any other type, or none, counts as a delta.
  const bool snapshot = type == "snapshot";
  apply(top.bid, data->b, snapshot);
  apply(top.ask, data->a, snapshot);
  // Both sides are applied before this test, so a frame that gives no quote can still change the
  // book.
  if (!top.bid || !top.ask) return std::nullopt;
  return ParsedQuote{instrument, ts, *top.bid, *top.ask};
}

}  // namespace reference

// ---- mutations ------------------------------------------------------------------

namespace {

using testing::venue_fixture;

// Every frame one small edit away from `seed`.
std::vector<std::string> mutations(std::string_view seed) {
  static constexpr std::string_view bytes = "\"\\,:{}[] \t0123-+.eEnultrfabsx\x01\x7f\xc3\xff";
  // Members carry a comma at the front or at the back, so that they fit after or before an
  // existing member. Inserted there they add or repeat a key in JSON that stays valid; at other
  // positions they mostly break the frame.
  static constexpr std::string_view members[] = {
      R"("b":"1",)",  R"(,"a":"2")",       R"("s":"X",)",   R"("ts":"5",)",  R"(,"ts":7)",      R"("time_ms":1,)",
      R"("x":[1,{"y":null}],)", R"(,"data":[])", R"("arg":null,)", R"(,"b":[["1","0"]])", R"("channel":"spot.book_ticker",)",
      R"("event":"update",)",   R"(,"type":"snapshot")", R"("asks":[["3"]],)", R"(,"instId":"Y")", R"("topic":"orderbook.1.Z",)"};
  std::vector<std::string> out;
  out.emplace_back(seed);
  // The range includes the end of the seed, where bytes can be appended but none deleted or
  // replaced; hence the i < seed.size() tests. With 33 bytes and 16 members, a seed of n bytes
  // gives at most 83n + 50 frames, so the 41-byte Binance seed gives no more than 3453.
  for (std::size_t i = 0; i <= seed.size(); ++i) {
    const std::string head(seed.substr(0, i));
    const std::string_view tail = seed.substr(i);
    if (i < seed.size()) out.push_back(head + std::string(tail.substr(1)));
    for (const char c : bytes) {
      out.push_back(head + c + std::string(tail));
      // Replacing a byte with itself would only repeat the seed, which is already in the list.
      if (i < seed.size() && c != seed[i]) out.push_back(head + c + std::string(tail.substr(1)));
    }
    for (const std::string_view member : members) out.push_back(head + std::string(member) + std::string(tail));
  }
  return out;
}

// How many mutated frames the parser and the reference read the same way,
// and how many of those gave a quote.
struct Tally {
  std::size_t frames = 0;
  // Counted from the reference's answer, whether or not the parser agrees.
  std::size_t quotes = 0;
  std::size_t disagreements = 0;
};

template <class Parse, class Reference>
Tally compare(const std::vector<std::string>& seeds, Parse parse, Reference reference) {
  Tally tally;
  for (const std::string& seed : seeds) {
    for (const std::string& frame : mutations(seed)) {
      // The parser runs before the reference on each frame. The Bybit test depends on this order,
      // because its reference step looks at the books the feed has just left.
      const auto got = parse(frame);
      const auto want = reference(frame);
      ++tally.frames;
      if (want) ++tally.quotes;
      if (got != want) {
        ++tally.disagreements;
        // Five failures are printed per comparison, so one broken rule does not flood the log; the
        // rest are still counted.
        if (tally.disagreements <= 5) ADD_FAILURE() << "the parsers disagree on " << frame;
      }
    }
  }
  return tally;
}

// A stateless feed against its reference over the mutations of the seeds.
template <class Feed, class Reference>
void expect_same_reading(const std::vector<std::string>& seeds, Reference reference) {
  Feed feed;
  // The feed and the JSON parser are reused from frame to frame, so leftovers from a broken frame
  // would show as a disagreement on the next.
  platform::json::Parser parser;
  const Tally tally = compare(
      seeds, [&](std::string_view f) { return feed.parse_text(f); },
      [&](std::string_view f) { return reference(parser, f); });
  EXPECT_EQ(tally.disagreements, 0u);
  // Two readers that refuse everything would agree perfectly, so more than a twentieth of the
  // frames must give a quote. With 3000 frames that means at least 151.
  EXPECT_GT(tally.quotes, tally.frames / 20) << "too few mutations stay readable to show anything";
}

TEST(ParserMutations, BinanceReadsAsTheSlotsDo) {
  const std::vector<std::string> seeds = {
      venue_fixture("binance", "ws_bookTicker.json"),
      R"({"s":"SOLUSDT","b":"150.12","a":"150.13"})",
  };
  expect_same_reading<binance::BinanceFeed>(seeds, reference::binance);
}

TEST(ParserMutations, GateReadsAsTheSlotsDo) {
  const std::vector<std::string> seeds = {
      venue_fixture("gate", "ws_book_ticker_update_captured.json"),
      R"({"time_ms":123,"channel":"spot.book_ticker","event":"update","result":{"s":"BTC_USDT","b":"1.5","a":"1.6"}})",
      R"({"channel":"spot.book_ticker","event":"update","time_ms":null,"result":{"s":"B","b":"1","a":"2"}})",
  };
  expect_same_reading<gate::GateFeed>(seeds, reference::gate);
}

TEST(ParserMutations, OkxReadsAsTheSlotsDo) {
  // The last seed puts data before arg and asks before bids, so neither reader may rely on the
  // order of members. The middle one has a second element with empty levels, which must be read
  // but not used.
  const std::vector<std::string> seeds = {
      venue_fixture("okx", "ws_bbo_tbt_captured_swap.json"),
      R"({"arg":{"instId":"BTC-USDT"},"data":[{"bids":[["1.5","1"],["1.4"]],"asks":[["1.6"]],"ts":"12"},{"bids":[],"asks":[[]]}]})",
      R"({"data":[{"asks":[["1.6"]],"ts":null,"bids":[["1.5"]]}],"arg":{"channel":"bbo-tbt","instId":"E"}})",
  };
  expect_same_reading<okx::OkxFeed>(seeds, reference::okx);
}

TEST(ParserMutations, BybitReadsAndKeepsBooksAsTheSlotsDo) {
  const std::vector<std::string> seeds = {
      venue_fixture("bybit", "ws_orderbook1_delta_with_removals.json"),
      venue_fixture("bybit", "ws_orderbook1_snapshot.json"),
      R"({"topic":"orderbook.1.BTCUSDT","type":"delta","ts":5,"data":{"b":[["1","2"]],"a":[["3","0"],["4","1"]]}})",
  };
  // Every frame meets the same books: BTCUSDT priced on both sides.
  const std::string prime =
      R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","data":{"b":[["10","1"]],"a":[["11","1"]]}})";
  bybit::BybitFeed feed;
  platform::json::Parser parser;
  bybit::Books books;
  // Kept apart from the tally because equal quotes do not prove equal books: two readers can both
  // return nothing after removing different sides.
  std::size_t book_disagreements = 0;
  const Tally tally = compare(
      seeds,
      [&](std::string_view f) {
        // The feed keeps books between frames, so it is reset and primed each time. Otherwise one
        // mutation would alter what the next one means, and a failure could not be reproduced from
        // its frame alone. Starting from two priced sides also lets a delta for one side give a
        // quote.
        feed.reset();
        feed.parse_text(prime);
        return feed.parse_text(f);
      },
      [&](std::string_view f) {
        // The reference goes through the same steps on its own books, so that both start from a
        // bid of 10 and an ask of 11.
        books.clear();
        reference::bybit(parser, books, prime);
        auto quote = reference::bybit(parser, books, f);
        // By now both readers have handled f, so the two sets of books can be compared. The
        // counter rises only when they differ, and it limits the printed failures to five.
        if (books != feed.books && ++book_disagreements <= 5) ADD_FAILURE() << "the books differ after " << f;
        return quote;
      });
  EXPECT_EQ(tally.disagreements, 0u);
  EXPECT_EQ(book_disagreements, 0u);
  EXPECT_GT(tally.quotes, tally.frames / 20) << "too few mutations stay readable to show anything";
}

}  // namespace
}  // namespace tolvane_core::feeds
