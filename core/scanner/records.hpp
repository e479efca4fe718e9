// The records the scanner's ten REST sources are decoded into, and the
// indexes it builds from them. Every figure an exchange sends as decimal text
// stays text here: a malformed price must cost that one figure, never the
// whole source, so conversion waits until the figure is used.
//
// Field names are the exchanges' own keys, so a record reads like the reply it
// came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/rt/error.hpp"

namespace tolvane_core::scanner {

// Hashing that lets a std::string_view look up a std::string key without
// building a string: the row build looks bases up by view thousands of times.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// ---- replies ---------------------------------------------------------------

// An element of Binance's spot and futures price lists; only the symbol is read.
struct BinancePrice {
  std::string symbol;

  bool operator==(const BinancePrice&) const = default;
};

struct AlphaToken {
  std::string symbol;
  std::string name;
  std::optional<std::string> marketCap;
  std::optional<std::string> holders;

  bool operator==(const AlphaToken&) const = default;
};

struct AlphaList {
  std::vector<AlphaToken> data;

  bool operator==(const AlphaList&) const = default;
};

struct GateCurrency;

struct GatePair {
  std::string base;
  std::string base_name;
  std::string quote;
  std::int64_t buy_start = 0;  // unix seconds; may be negative or 0

  // A leveraged token, or a currency Gate files under a category. Defined
  // with the candidate rules.
  [[nodiscard]] bool is_excluded(const TextMap<GateCurrency>& gate_currencies) const;

  bool operator==(const GatePair&) const = default;
};

struct GateTicker {
  std::string currency_pair;
  std::optional<std::string> quote_volume;
  std::optional<std::string> change_percentage;
  std::optional<std::string> highest_bid;
  std::optional<std::string> lowest_ask;

  bool operator==(const GateTicker&) const = default;
};

struct GateCurrency {
  std::string currency;
  std::optional<std::string> market_cap;
  std::vector<std::string> category;
  bool deposit_disabled = false;
  bool withdraw_disabled = false;

  bool operator==(const GateCurrency&) const = default;
};

struct MexcSymbol {
  std::string symbol;  // the pair, BASEUSDT; the listing-date cache's key
  std::string status;
  std::string baseAsset;
  std::string quoteAsset;
  std::optional<std::string> fullName;
  bool isSpotTradingAllowed = false;
  std::optional<std::vector<std::string>> conceptPlates;

  // A tokenised stock or a leveraged token. Defined with the candidate rules.
  [[nodiscard]] bool is_excluded() const;

  bool operator==(const MexcSymbol&) const = default;
};

struct MexcInfo {
  std::vector<MexcSymbol> symbols;

  bool operator==(const MexcInfo&) const = default;
};

struct MexcTicker {
  std::string symbol;
  std::optional<std::string> quoteVolume;
  std::optional<std::string> priceChangePercent;  // a fraction: 0.05 is 5 %
  std::optional<std::string> bidPrice;
  std::optional<std::string> askPrice;

  bool operator==(const MexcTicker&) const = default;
};

struct BybitTicker {
  std::string symbol;
  std::optional<std::string> turnover24h;
  std::optional<std::string> price24hPcnt;  // a fraction
  std::optional<std::string> bid1Price;
  std::optional<std::string> ask1Price;

  bool operator==(const BybitTicker&) const = default;
};

struct BybitList {
  std::vector<BybitTicker> list;

  bool operator==(const BybitList&) const = default;
};

struct BybitResp {
  BybitList result;

  bool operator==(const BybitResp&) const = default;
};

struct OkxTicker {
  std::string instId;
  std::optional<std::string> volCcy24h;
  std::optional<std::string> last;
  std::optional<std::string> open24h;
  std::optional<std::string> bidPx;
  std::optional<std::string> askPx;

  bool operator==(const OkxTicker&) const = default;
};

struct OkxResp {
  std::vector<OkxTicker> data;

  bool operator==(const OkxResp&) const = default;
};

// One MEXC daily candle as sent: an array of mixed values, of which only the
// first (the open time in milliseconds) is ever read. Kept raw so a candle
// with an unusable open time fails the lookup, not the decoding.
struct KlineOpen {
  // The first value when it is a JSON integer in the signed 64-bit range.
  std::optional<std::int64_t> open_time_ms;
  bool empty = true;  // the candle held no value at all

  bool operator==(const KlineOpen&) const = default;
};

// ---- decoding --------------------------------------------------------------

// One whole reply body read as T: a single JSON value with only white space
// around it, nested at most 128 deep. The error names the first problem met
// ("[3]: \"symbol\": expected a string, found an integer"; "expected struct
// BybitResp, found an array"; "missing key \"data\""). Defined for the reply
// types above (std::vector<BinancePrice>, AlphaList, std::vector<GatePair>,
// std::vector<GateTicker>, std::vector<GateCurrency>, MexcInfo,
// std::vector<MexcTicker>, BybitResp, OkxResp) and the daily candles.
template <class T>
platform::rt::Result<T> decode_reply(std::string_view body);

// The daily candles: a list of candles, each a list; only the first value of
// each is kept.
platform::rt::Result<std::vector<KlineOpen>> parse_klines(std::string_view body);

// ---- indexes ---------------------------------------------------------------

// One exchange's 24 h figures for one base asset; a figure is absent when the
// exchange sent none or sent text that is not a finite decimal.
struct TickerStats {
  std::optional<double> volume_usd;
  std::optional<double> change_24h_pct;
  std::optional<double> bid;
  std::optional<double> ask;

  bool operator==(const TickerStats&) const = default;
};

// The MEXC listing-date cache: pair symbol (BASEUSDT) to the unix seconds of
// its first daily candle, or none when it had 60 or more candles (old). A
// symbol without an entry has not been dated yet.
using MexcDates = TextMap<std::optional<std::int64_t>>;

}  // namespace tolvane_core::scanner
