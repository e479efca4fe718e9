// Which tokens a rebuild describes: the base assets Gate lists against USDT
// or MEXC trades spot against USDT, that Binance spot does not list, and that
// are neither leveraged tokens, nor tokenised stocks, nor Gate currencies
// filed under a category. Pure functions over the scanner's source fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/scanner/records.hpp"
#include "core/scanner/types.hpp"

namespace tolvane_core::scanner {

// The source fields one rebuild reads, borrowed from the scanner for the
// length of the call.
struct ListingSources {
  const TextSet& spot_bases;
  const TextSet& futures_bases;
  const TextMap<AlphaToken>& alpha_tokens;
  const std::vector<GatePair>& gate_pairs;
  const TextMap<TickerStats>& gate_tickers;
  const TextMap<GateCurrency>& gate_currencies;
  const std::vector<MexcSymbol>& mexc_symbols;
  const TextMap<TickerStats>& mexc_tickers;
  const TextMap<TickerStats>& bybit_tickers;
  const TextMap<TickerStats>& okx_tickers;
};

// One token before it is described. The texts borrow from the source records.
struct ListingCandidate {
  std::string_view symbol{};
  std::optional<std::int64_t> listed_at{};  // earliest Gate buying start or MEXC first candle
  bool old_on_mexc = false;
  std::string_view name{};

  bool operator==(const ListingCandidate&) const = default;
};

using CandidateMap = std::unordered_map<std::string_view, ListingCandidate>;

// "ABC3L" named "ABC 3x Long" (or unnamed): a base ending in a digit and L or
// S whose name, if any, speaks of long or short.
bool is_leveraged_token(std::string_view base, std::string_view name);

// The symbol may yield a candidate: Binance spot does not list its base and
// it is not excluded.
bool keep_mexc_candidate(const TextSet& spot_bases, const MexcSymbol& symbol);

// The candidates of one rebuild, keyed by base asset.
CandidateMap collect_candidates(const ListingSources& sources, const MexcDates& mexc_dates);

// Every candidate described; those that are not new give no row. Unsorted.
std::vector<NewListing> listings_from_candidates(CandidateMap&& candidates, std::int64_t now,
                                                 const ListingSources& sources);

// The rows of one rebuild: best score first, then larger volume.
std::vector<NewListing> build_listings(const ListingSources& sources, const MexcDates& mexc_dates,
                                       std::int64_t now);

// The stable order of the rows.
void sort_listings(std::vector<NewListing>& rows);

}  // namespace tolvane_core::scanner
