// What the new-listings scanner publishes and everyone else reads: the
// snapshot, its rows and their parts. Plain values: a copy is a deep copy and
// nothing here refers back to the scanner's own state, so readers on other
// threads may keep and compare them freely.
//
// The window and the assistant server include this header; it stays free of
// Asio and of the scanner's source records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.hpp"

namespace tolvane_core::scanner {

using engine::EventKind;
using engine::LogEvent;

// The exchanges a token is looked for on. The order is the order a row lists
// them in and the order ties between exchanges are broken in.
enum class ListingExchange : std::uint8_t { Gate = 0, Mexc = 1, Bybit = 2, Okx = 3 };

inline constexpr std::array<ListingExchange, 4> LISTING_EXCHANGES{
    ListingExchange::Gate, ListingExchange::Mexc, ListingExchange::Bybit, ListingExchange::Okx};

// "Gate", "MEXC", "Bybit", "OKX".
constexpr std::string_view display_name(ListingExchange exchange) {
  switch (exchange) {
    case ListingExchange::Gate: return "Gate";
    case ListingExchange::Mexc: return "MEXC";
    case ListingExchange::Bybit: return "Bybit";
    case ListingExchange::Okx: return "OKX";
  }
  return "?";
}

// Taken off both legs of a cross-exchange gap.
constexpr double taker_fee_bps(ListingExchange exchange) {
  return exchange == ListingExchange::Mexc ? 5.0 : 10.0;
}

// An edge is worth acting on from this net gap up...
inline constexpr double EDGE_MIN_NET_BPS = 30.0;
// ...and a gross gap this wide is almost always two different tokens that
// share a ticker, so it is never taken as open.
inline constexpr double EDGE_SUSPECT_GROSS_BPS = 2000.0;

// Unix seconds: the oldest listing that still counts as new is this far back.
inline constexpr std::int64_t LISTING_WINDOW = 2'592'000;  // 30 days
inline constexpr std::int64_t LISTING_WINDOW_DAYS = LISTING_WINDOW / 86'400;

// One exchange that lists the token's USDT pair.
struct ExchangeListing {
  ListingExchange exchange = ListingExchange::Gate;
  std::optional<double> volume_usd{};  // 24 h, USDT counted as dollars
  // Present only when bid and ask are both known, bid > 0 and ask >= bid.
  std::optional<double> spread_bps{};

  bool operator==(const ExchangeListing&) const = default;
};

// The best buy-here, sell-there gap of one token between two exchanges.
struct BestEdge {
  ListingExchange buy = ListingExchange::Gate;   // bought at this exchange's ask
  ListingExchange sell = ListingExchange::Mexc;  // sold at this exchange's bid; never `buy`
  double gross_bps = 0.0;                        // may be negative
  double net_bps = 0.0;                          // gross less both taker fees
  // "Gate withdrawals closed" or "Gate deposits closed".
  std::optional<std::string> blocked{};

  // The one rule every reader applies (events, panel order, row cell, the
  // assistant tool's keys).
  [[nodiscard]] bool suspect() const { return gross_bps >= EDGE_SUSPECT_GROSS_BPS; }
  [[nodiscard]] bool open() const {
    return !blocked.has_value() && net_bps >= EDGE_MIN_NET_BPS && gross_bps < EDGE_SUSPECT_GROSS_BPS;
  }

  bool operator==(const BestEdge&) const = default;
};

// "Gate → MEXC": the buy exchange, then the sell exchange.
std::string edge_route_label(const BestEdge& edge);

// One reason that raised (positive) or lowered the score. Its weight counts
// only in the row's score.
struct ScoreSignal {
  std::string text{};
  bool positive = false;

  bool operator==(const ScoreSignal&) const = default;
};

// One token that Gate or MEXC lists against USDT, Binance spot does not, and
// whose listing time is within the window or still ahead.
struct NewListing {
  std::string symbol{};  // base asset; unique within a snapshot
  std::string name{};    // may be empty
  std::string listed{};  // local "%d %b %H:%M"; empty when not a calendar date
  std::string age{};     // "3 h ago", "in 2 d"
  std::int64_t listed_at = 0;  // unix seconds, earliest known listing time
  std::vector<ExchangeListing> trades_on{};  // ListingExchange order, never empty
  double volume_usd = 0.0;                   // sum of the volumes present
  std::optional<double> change_24h_pct{};    // on the most traded exchange
  std::optional<double> spread_bps{};        // on the most traded exchange
  std::optional<BestEdge> best_edge{};
  std::optional<double> market_cap_usd{};  // > 0 when present
  std::optional<std::uint64_t> holders{};
  bool binance_futures = false;
  bool binance_alpha = false;
  std::vector<ScoreSignal> signals{};
  std::int32_t score = 0;
  bool new_since_start = false;  // first met after the process's first scan

  bool operator==(const NewListing&) const = default;
};

// Everything the scanner publishes, always as one consistent value. The
// default value is the empty snapshot the channel starts with.
struct ScanSnapshot {
  std::vector<NewListing> rows{};             // best score first, then volume
  std::vector<std::string> sources_failed{};  // "{name}: {error with causes}"
  std::vector<LogEvent> events{};             // newest first, at most 200
  std::optional<std::string> last_scan{};     // local "%H:%M:%S"
  std::optional<std::string> status{};        // absent when idle

  bool operator==(const ScanSnapshot&) const = default;
};

}  // namespace tolvane_core::scanner
