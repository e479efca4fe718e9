/*
 * Decodes a reply body into typed records. decode_reply parses the text and passes the root value
 * to the read_value overload for its slot; record overloads check for an object and name their
 * keys, and lists go through Seq, which calls the element's overload in turn. The first error met
 * in a list ends it and travels back up as a Result, so one bad element fails the whole reply. The
 * instantiations near the end fix which types other source files can ask for.
 */
#include "core/scanner/records.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/json/json.hpp"

namespace tolvane_core::scanner {

namespace json = platform::json;
using platform::rt::Error;
using platform::rt::fail;
using platform::rt::Result;

namespace {

// A list field. The reader's own vector slot would do, but its message says
// "an array"; ours names a list "a sequence", the word every scanner failure
// line uses, so a wrong body reads the same whichever level it breaks at.
template <class T>
struct Seq {
  std::vector<T> items;
};

// Returns std::unexpected rather than a Result, so the same helper serves functions returning
// Result<json::Object> and Result<void>.
std::unexpected<Error> wrong_kind(std::string_view expected, json::Value found) {
  return fail(fmt::format("expected {}, found {}", expected, json::kind_name(found.kind())));
}

// The record's name in a mismatch, so "[]" where Bybit's object belongs reads
// "expected struct BybitResp, found an array".
Result<json::Object> record_object(json::Value v, std::string_view record) {
  // Tested before v.object() so that the message carries the record's name instead of the reader's
  // own wording.
  if (v.kind() != json::Kind::Object) return wrong_kind(record, v);
  return v.object();
}

// Declared ahead of its definition because lists and records nest in each other: MexcInfo's reader
// needs a Seq of MexcSymbol, and reading that Seq calls MexcSymbol's reader.
template <class T>
Result<void> read_value(json::Value v, Seq<T>& out);

}  // namespace

Result<void> read_value(json::Value v, BinancePrice& out) {
  auto object = record_object(v, "struct BinancePrice");
  if (!object) return std::unexpected(std::move(object.error()));
  return object->read(json::required("symbol", out.symbol));
}

Result<void> read_value(json::Value v, AlphaToken& out) {
  auto object = record_object(v, "struct AlphaToken");
  if (!object) return std::unexpected(std::move(object.error()));
  // A token without a symbol or a name fails the whole list, while a missing market cap or holder
  // count leaves just that field empty.
  return object->read(json::required("symbol", out.symbol), json::required("name", out.name),
                      json::optional("marketCap", out.marketCap), json::optional("holders", out.holders));
}

Result<void> read_value(json::Value v, AlphaList& out) {
  auto object = record_object(v, "struct AlphaList");
  if (!object) return std::unexpected(std::move(object.error()));
  Seq<AlphaToken> data;
  auto r = object->read(json::required("data", data));
  // Runs even when the read failed, so `out` counts only if `r` holds a success. The other readers
  // that go through a local Seq work the same way.
  out.data = std::move(data.items);
  return r;
}

Result<void> read_value(json::Value v, GatePair& out) {
  auto object = record_object(v, "struct GatePair");
  if (!object) return std::unexpected(std::move(object.error()));
  return object->read(json::required("base", out.base), json::required("base_name", out.base_name),
                      json::required("quote", out.quote), json::required("buy_start", out.buy_start));
}

Result<void> read_value(json::Value v, GateTicker& out) {
  auto object = record_object(v, "struct GateTicker");
  if (!object) return std::unexpected(std::move(object.error()));
  return object->read(json::required("currency_pair", out.currency_pair),
                      json::optional("quote_volume", out.quote_volume),
                      json::optional("change_percentage", out.change_percentage),
                      json::optional("highest_bid", out.highest_bid), json::optional("lowest_ask", out.lowest_ask));
}

Result<void> read_value(json::Value v, GateCurrency& out) {
  auto object = record_object(v, "struct GateCurrency");
  if (!object) return std::unexpected(std::move(object.error()));
  // Starts empty, so a currency sent without categories ends up with an empty list rather than an
  // error.
  Seq<std::string> category;
  auto r = object->read(json::required("currency", out.currency), json::optional("market_cap", out.market_cap),
                        json::defaulted("category", category),
                        json::defaulted("deposit_disabled", out.deposit_disabled),
                        json::defaulted("withdraw_disabled", out.withdraw_disabled));
  out.category = std::move(category.items);
  return r;
}

Result<void> read_value(json::Value v, MexcSymbol& out) {
  auto object = record_object(v, "struct MexcSymbol");
  if (!object) return std::unexpected(std::move(object.error()));
  // Optional around the list so that an absent one stays distinct from an empty one: without the
  // key conceptPlates is none, with [] it is a vector of no items.
  std::optional<Seq<std::string>> plates;
  auto r = object->read(json::required("symbol", out.symbol), json::required("status", out.status),
                        json::required("baseAsset", out.baseAsset), json::required("quoteAsset", out.quoteAsset),
                        json::optional("fullName", out.fullName),
                        json::defaulted("isSpotTradingAllowed", out.isSpotTradingAllowed),
                        json::optional("conceptPlates", plates));
  // The else branch clears a value left in `out` from earlier use, so the field reflects this
  // record alone.
  if (plates) out.conceptPlates = std::move(plates->items);
  else out.conceptPlates.reset();
  return r;
}

Result<void> read_value(json::Value v, MexcInfo& out) {
  auto object = record_object(v, "struct MexcInfo");
  if (!object) return std::unexpected(std::move(object.error()));
  Seq<MexcSymbol> symbols;
  auto r = object->read(json::required("symbols", symbols));
  out.symbols = std::move(symbols.items);
  return r;
}

Result<void> read_value(json::Value v, MexcTicker& out) {
  auto object = record_object(v, "struct MexcTicker");
  if (!object) return std::unexpected(std::move(object.error()));
  return object->read(json::required("symbol", out.symbol), json::optional("quoteVolume", out.quoteVolume),
                      json::optional("priceChangePercent", out.priceChangePercent),
                      json::optional("bidPrice", out.bidPrice), json::optional("askPrice", out.askPrice));
}

Result<void> read_value(json::Value v, BybitTicker& out) {
  auto object = record_object(v, "struct BybitTicker");
  if (!object) return std::unexpected(std::move(object.error()));
  return object->read(json::required("symbol", out.symbol), json::optional("turnover24h", out.turnover24h),
                      json::optional("price24hPcnt", out.price24hPcnt), json::optional("bid1Price", out.bid1Price),
                      json::optional("ask1Price", out.ask1Price));
}

Result<void> read_value(json::Value v, BybitList& out) {
  auto object = record_object(v, "struct BybitList");
  if (!object) return std::unexpected(std::move(object.error()));
  Seq<BybitTicker> list;
  auto r = object->read(json::required("list", list));
  out.list = std::move(list.items);
  return r;
}

Result<void> read_value(json::Value v, BybitResp& out) {
  auto object = record_object(v, "struct BybitResp");
  if (!object) return std::unexpected(std::move(object.error()));
  // Bybit's tickers sit two objects deep, {"result":{"list":[...]}}. This reader covers the outer
  // object and leaves the inner one to BybitList's.
  return object->read(json::required("result", out.result));
}

Result<void> read_value(json::Value v, OkxTicker& out) {
  auto object = record_object(v, "struct OkxTicker");
  if (!object) return std::unexpected(std::move(object.error()));
  // Unlike the other tickers, this record has no change figure. `last` and `open24h` are what one
  // can be worked out from: 110 against 100 is a rise of 10 %.
  return object->read(json::required("instId", out.instId), json::optional("volCcy24h", out.volCcy24h),
                      json::optional("last", out.last), json::optional("open24h", out.open24h),
                      json::optional("bidPx", out.bidPx), json::optional("askPx", out.askPx));
}

Result<void> read_value(json::Value v, OkxResp& out) {
  auto object = record_object(v, "struct OkxResp");
  if (!object) return std::unexpected(std::move(object.error()));
  Seq<OkxTicker> data;
  auto r = object->read(json::required("data", data));
  out.data = std::move(data.items);
  return r;
}

// A candle must be a list; what its first value holds is the lookup's
// business, so an unusable open time decodes and fails the lookup instead.
Result<void> read_value(json::Value v, KlineOpen& out) {
  if (v.kind() != json::Kind::Array) return wrong_kind("a sequence", v);
  auto values = v.array();
  if (!values) return std::unexpected(std::move(values.error()));
  // Resets both fields first, so an early return leaves the candle marked empty and without a
  // time.
  out = KlineOpen{};
  // An empty candle is a success here; date_from_klines turns it into a failed lookup if it comes
  // first. The return also guards the dereference of begin() below.
  if (values->empty()) return {};
  out.empty = false;
  const json::Value first = *values->begin();
  // A time sent as a string, a decimal or null leaves open_time_ms unset. So does an integer
  // outside the signed 64-bit range, whose i64() error is dropped on purpose rather than returned.
  if (first.kind() == json::Kind::Integer) {
    if (auto ms = first.i64()) out.open_time_ms = *ms;
  }
  return {};
}

namespace {

template <class T>
Result<void> read_value(json::Value v, Seq<T>& out) {
  if (v.kind() != json::Kind::Array) return wrong_kind("a sequence", v);
  auto array = v.array();
  if (!array) return std::unexpected(std::move(array.error()));
  // Drops whatever the caller's Seq held, so the result is this array and not an addition to it.
  out.items.clear();
  out.items.reserve(array->size());
  std::size_t index = 0;
  for (const json::Value element : *array) {
    // A fresh item for each element, so optional fields absent from one record cannot keep values
    // from the one before.
    T item{};
    using json::read_value;
    // The call must reach two groups of readers: the using line above brings in those for plain
    // values such as std::string, and argument-dependent lookup finds the record ones through the
    // type of `item`.
    if (auto r = read_value(element, item); !r) {
      // Puts the element's position in front of the error, counting from 0, so a fault in the
      // fourth element starts with "[3]".
      return std::unexpected(json::detail::at_index(index, std::move(r.error())));
    }
    out.items.push_back(std::move(item));
    ++index;
  }
  return {};
}

// Chooses what a body is read into. Most reply types are their own slot, and `take` just moves
// them out.
template <class T>
struct Reply {
  using Slot = T;
  static T take(Slot&& slot) { return std::move(slot); }
};
// A body that is itself a list is read through Seq, so a wrong top level is reported as "a
// sequence" like a nested one. For std::vector<GatePair> the slot is Seq<GatePair>, and `take`
// unwraps its items.
template <class T>
struct Reply<std::vector<T>> {
  using Slot = Seq<T>;
  static std::vector<T> take(Slot&& slot) { return std::move(slot.items); }
};

}  // namespace

template <class T>
Result<T> decode_reply(std::string_view body) {
  // A parser per reply: the scanner decodes ten bodies every five minutes,
  // and holding the memory of the largest (Binance's, megabytes) between
  // scans would cost more than growing it again.
  json::Parser parser(json::default_max_depth);
  auto root = parser.parse(body);
  if (!root) return std::unexpected(std::move(root.error()));
  typename Reply<T>::Slot slot{};
  // On failure the slot is dropped here, so a partly filled record does not reach the caller.
  if (auto r = read_value(*root, slot); !r) return std::unexpected(std::move(r.error()));
  // The records own their strings, so the result outlives both `parser` and the text behind
  // `body`.
  return Reply<T>::take(std::move(slot));
}

// The template's body is in this source file, so other files can link only against the types
// listed here. A new reply type needs a read_value overload and a line of its own.
template Result<std::vector<BinancePrice>> decode_reply(std::string_view);
template Result<AlphaList> decode_reply(std::string_view);
template Result<std::vector<GatePair>> decode_reply(std::string_view);
template Result<std::vector<GateTicker>> decode_reply(std::string_view);
template Result<std::vector<GateCurrency>> decode_reply(std::string_view);
template Result<MexcInfo> decode_reply(std::string_view);
template Result<std::vector<MexcTicker>> decode_reply(std::string_view);
template Result<BybitResp> decode_reply(std::string_view);
template Result<OkxResp> decode_reply(std::string_view);
template Result<std::vector<KlineOpen>> decode_reply(std::string_view);

// A body of [] decodes to no candles without an error; it is date_from_klines that counts that as
// a failed lookup.
Result<std::vector<KlineOpen>> parse_klines(std::string_view body) { return decode_reply<std::vector<KlineOpen>>(body); }

}  // namespace tolvane_core::scanner
