// Turning each source's records into the index the rest of the scan looks
// things up in. Every builder consumes its list and returns a fresh index; the
// scan puts it in place of that source's previous one, whole, so a token that
// left a list also leaves its index.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scanner/records.hpp"
#include "core/scanner/sources.hpp"

namespace tolvane_core::scanner {

struct Scanner;

// The base of a Binance spot symbol: the symbol less a trailing "FDUSD",
// "USDT" or "USDC" (tested in that order); none for another quote or an empty
// base. A slice of `symbol`.
std::optional<std::string_view> strip_quote_asset(std::string_view symbol);

// The base of a Binance futures symbol: strip_quote_asset, then the first
// size prefix of "1000000", "10000", "1000", "1M" that matches is removed
// (1000PEPEUSDT gives PEPE). The rest stands even when empty.
std::optional<std::string_view> futures_base_asset(std::string_view symbol);

TextSet collect_spot_bases(std::vector<BinancePrice> prices);
TextSet collect_futures_bases(std::vector<BinancePrice> prices);
// Keyed by the symbol upper-cased (full Unicode mapping); the later of two
// tokens with one key stands.
TextMap<AlphaToken> index_alpha_tokens(AlphaList list);
// The pairs quoted in exactly "USDT", in reply order.
std::vector<GatePair> keep_usdt_gate_pairs(std::vector<GatePair> pairs);
TextMap<GateCurrency> index_gate_currencies(std::vector<GateCurrency> currencies);
// The symbols quoted in "USDT" whose status is "1" and that trade spot, in
// reply order.
std::vector<MexcSymbol> keep_usdt_mexc_symbols(std::vector<MexcSymbol> symbols);

// Ticker maps by base asset (the instrument less its USDT suffix, as sent);
// an instrument without the suffix is dropped, and the later of two with one
// base stands.
TextMap<TickerStats> index_gate_tickers(std::vector<GateTicker> tickers);
TextMap<TickerStats> index_mexc_tickers(std::vector<MexcTicker> tickers);
TextMap<TickerStats> index_bybit_tickers(std::vector<BybitTicker> tickers);
TextMap<TickerStats> index_okx_tickers(std::vector<OkxTicker> tickers);

// Step 3 of a scan: every source that succeeded replaces its field with its
// index, in table order; every one that failed keeps its field and gets its
// failure line (and warning) through note_source_failure. Returns the lines.
std::vector<std::string> index_sources(Scanner& scanner, sources::SourceResults results);

}  // namespace tolvane_core::scanner
