// One candidate described: where it trades, its figures from the most traded
// exchange, the best cross-exchange gap, market cap, holders and the weighted
// signals behind its score.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/scanner/candidates.hpp"

namespace tolvane_core::scanner {

// An exchange below this 24 h volume (USD) takes no part in the best edge.
inline constexpr double EDGE_MIN_VOLUME = 10'000.0;

struct ExchangeFigures {
  ListingExchange exchange = ListingExchange::Gate;
  TickerStats stats{};

  bool operator==(const ExchangeFigures&) const = default;
};

struct EdgeQuote {
  ExchangeFigures figures{};
  double bid = 0.0;
  double ask = 0.0;
  double mid = 0.0;

  bool operator==(const EdgeQuote&) const = default;
};

// What build_listing reads: the sources, and which bases Gate and MEXC list
// at all (exclusions aside), gathered once per rebuild rather than searched
// for every candidate.
struct ListingContext {
  explicit ListingContext(const ListingSources& sources);

  ListingSources sources;  // references only, so a copy is cheap and never dangles
  std::unordered_set<std::string_view> gate_bases;
  std::unordered_set<std::string_view> mexc_bases;
};

// (ask - bid) / mid in basis points, when both are known, bid > 0 and ask >= bid.
std::optional<double> spread_bps(const TickerStats& stats);

// The four exchanges' figures in exchange order, absent where the exchange
// does not list the symbol; and the present ones.
std::vector<ExchangeFigures> present_exchanges(std::span<const std::optional<ExchangeFigures>> figures);
std::vector<ExchangeListing> exchange_listings(std::span<const ExchangeFigures> present);
// The exchange with the largest volume; the later one on a tie.
std::optional<ExchangeFigures> most_traded(std::span<const ExchangeFigures> present);
std::vector<EdgeQuote> edge_quotes(std::span<const ExchangeFigures> present);
// The best pair by net gap (the earlier pair on a tie), with its blocked
// reason; absent with fewer than two quotes.
std::optional<BestEdge> best_edge(std::span<const EdgeQuote> quotes, const GateCurrency* gate_currency);
// "Bybit", "OKX": the other exchanges the token trades on.
std::vector<std::string_view> other_exchange_names(std::span<const ExchangeListing> trades_on);

// An optional "+", then ASCII digits only, within 64 bits.
std::optional<std::uint64_t> parse_holders(std::optional<std::string_view> text);

// The signals of a row whose figures are filled in, and the sum of their weights.
struct Scoring {
  std::vector<ScoreSignal> signals{};
  std::int32_t score = 0;
};
Scoring score_listing(const NewListing& row, std::int64_t now);

// The row of one candidate, or nothing when the token is not new: no listing
// time, old on MEXC, or listed more than the window before now.
std::optional<NewListing> build_listing(const ListingCandidate& candidate, std::int64_t now,
                                        const ListingContext& context);

}  // namespace tolvane_core::scanner
