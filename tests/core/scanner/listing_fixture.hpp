// A handful of indexed source records, as the scanner holds them after a
// scan, for the row-building tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/scanner/candidates.hpp"

namespace tolvane_core::scanner::testing {

// A fixed now, in unix seconds, and the spans the fixtures count in.
inline constexpr std::int64_t NOW = 1'800'000'000;
// Both spans are in seconds, so they add directly to NOW, as in NOW - 2 * HOUR.
inline constexpr std::int64_t HOUR = 3'600;
inline constexpr std::int64_t DAY = 86'400;

// Owns the indexes that build_listings reads. gate and mexc return the fixture, so calls can be
// chained. Pairs and symbols are appended without a check for duplicates.
struct SourceFixture {
  TextSet spot_bases{"BTC", "ETH"};
  TextSet futures_bases;
  TextMap<AlphaToken> alpha_tokens;
  std::vector<GatePair> gate_pairs;
  TextMap<TickerStats> gate_tickers;
  TextMap<GateCurrency> gate_currencies;
  std::vector<MexcSymbol> mexc_symbols;
  TextMap<TickerStats> mexc_tickers;
  TextMap<TickerStats> bybit_tickers;
  TextMap<TickerStats> okx_tickers;
  MexcDates mexc_dates;

  ListingSources view() const {
    // Filled by position. The four ticker maps share one type, so swapping two of them would still
    // compile and only show up as wrong rows. mexc_dates is not part of the view; rows_of passes
    // it separately.
    return {spot_bases,      futures_bases, alpha_tokens, gate_pairs,    gate_tickers,
            gate_currencies, mexc_symbols,  mexc_tickers, bybit_tickers, okx_tickers};
  }

  SourceFixture& gate(std::string base, std::int64_t buy_start, std::string name = "") {
    gate_pairs.push_back(GatePair{base, std::move(name), "USDT", buy_start});
    return *this;
  }
  // A trading MEXC symbol; dated when `first_candle` is given, old when
  // `old` is set, undated otherwise.
  SourceFixture& mexc(std::string base, std::optional<std::int64_t> first_candle, std::string name = "",
                      bool old = false) {
    // The full name stays absent, not empty, unless a name is given.
    MexcSymbol symbol{base + "USDT", "1", base, "USDT", {}, true, {}};
    if (!name.empty()) symbol.fullName = std::move(name);
    // Dates are keyed by pair, "NEWUSDT" for base NEW, while the tests key tickers by base. If
    // both a candle and `old` are given, old wins because it is assigned last. Both lines need
    // symbol before it is moved away.
    if (first_candle) mexc_dates[symbol.symbol] = first_candle;
    if (old) mexc_dates[symbol.symbol] = std::nullopt;
    mexc_symbols.push_back(std::move(symbol));
    return *this;
  }
};

inline TickerStats stats(std::optional<double> volume, std::optional<double> bid = {}, std::optional<double> ask = {},
                         std::optional<double> change = {}) {
  // The order differs from the parameters: change comes second in the record but last in the call,
  // so stats(50'000, 1.020, 1.030) sets a bid of 1.020 and an ask of 1.030.
  return TickerStats{volume, change, bid, ask};
}

inline GateCurrency currency(std::string name) { return GateCurrency{std::move(name), {}, {}, false, false}; }

inline MexcSymbol mexc_symbol(const std::string& base) {
  return MexcSymbol{base + "USDT", "1", base, "USDT", {}, true, {}};
}

inline AlphaToken alpha(std::string symbol, std::string name, std::optional<std::string> market_cap = {},
                        std::optional<std::string> holders = {}) {
  return AlphaToken{std::move(symbol), std::move(name), std::move(market_cap), std::move(holders)};
}

inline std::vector<NewListing> rows_of(const SourceFixture& f, std::int64_t now = NOW) {
  return build_listings(f.view(), f.mexc_dates, now);
}

// The pointer refers into `rows`, so the vector must outlive it and stay unchanged. The first
// match is returned, or null if there is none.
inline const NewListing* row_of(const std::vector<NewListing>& rows, std::string_view symbol) {
  for (const NewListing& row : rows) {
    if (row.symbol == symbol) return &row;
  }
  return nullptr;
}

}  // namespace tolvane_core::scanner::testing
