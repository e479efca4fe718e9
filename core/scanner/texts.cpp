/*
 * Turns the scanner's numbers, times and rows into short display text, and reads exchange decimals
 * into doubles. The small formatters build on one another: format_spread joins the two basis-point
 * forms, format_signed_bps wraps format_bps, and listing_summary combines the money, spread, edge
 * and signal texts into one line for a whole row. Nothing here keeps state between calls, so the
 * order of calls does not matter.
 */
#include "core/scanner/texts.hpp"

#include <cmath>
#include <cstdlib>

#include "platform/text/text.hpp"

namespace tolvane_core::scanner {

namespace {

using platform::text::fixed;

constexpr std::int64_t MINUTE = 60;
constexpr std::int64_t HOUR = 3'600;
constexpr std::int64_t DAY = 86'400;
constexpr std::int64_t TWO_DAYS = 2 * DAY;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string format_age(std::int64_t start, std::int64_t end) {
  // Listing times come from the exchanges unchecked, so the difference is
  // taken in 128 bits: no pair of 64-bit instants can overflow it.
  const __int128 d = static_cast<__int128>(end) - static_cast<__int128>(start);
  const __int128 s = d >= 0 ? d : -d;
  std::string span;
  auto whole = [](__int128 v) {
    // At most 2^64 / 60, which fits 64 bits unsigned.
    return std::to_string(static_cast<unsigned long long>(v));
  };
  // Division drops the remainder, and hours run on until two full days have passed: 172,799 s
  // reads 47 h and 172,800 s reads 2 d, so "1 d" never appears.
  if (s >= TWO_DAYS) {
    span = whole(s / DAY) + " d";
  } else if (s >= HOUR) {
    span = whole(s / HOUR) + " h";
  } else {
    // Raised to at least 1, so 0 to 59 s reads 1 min in either direction, while 3,599 s reads 59
    // min.
    const __int128 minutes = s / MINUTE;
    span = whole(minutes < 1 ? 1 : minutes) + " min";
  }
  // Equal times count as past: a difference of zero gives "1 min ago", not "in 1 min".
  return d >= 0 ? span + " ago" : "in " + span;
}

std::optional<double> parse_decimal(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // The shared price reader also takes "inf" and "nan" words; they and any
  // value beyond the double range are no figure here.
  const std::optional<double> v = platform::text::parse_price(*text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// One decimal below 10, none from 10 up. Every negative value is below 10 and would keep its
// decimal whatever its size, which is why format_signed_bps passes the magnitude and adds the sign
// itself.
std::string format_bps(double bps) {
  return bps < 10.0 ? fixed(bps, 1) + " bps" : fixed(bps, 0) + " bps";
}

std::string format_bps_as_pct(double bps) {
  // The choice of decimals follows the basis points, not the percentage, so
  // that it agrees with format_bps beside it.
  return bps < 10.0 ? fixed(bps / 100.0, 3) + " %" : fixed(bps / 100.0, 2) + " %";
}

std::string format_spread(double bps) { return format_bps(bps) + " (" + format_bps_as_pct(bps) + ")"; }

std::string format_usd(double usd) {
  // The magnitude picks the unit, but the signed value is what gets divided and printed. 18,400
  // falls in the thousands and gives $18k; 1,234,000 gives $1.2M.
  const double magnitude = std::fabs(usd);
  if (magnitude >= 1e9) return "$" + fixed(usd / 1e9, 1) + "B";
  if (magnitude >= 1e6) return "$" + fixed(usd / 1e6, 1) + "M";
  if (magnitude >= 1e3) return "$" + fixed(usd / 1e3, 0) + "k";
  return "$" + fixed(usd, 0);
}

std::string format_signed_bps(double bps) {
  return (bps < 0.0 ? "-" : "+") + format_bps(std::fabs(bps));
}

std::string edge_route_label(const BestEdge& edge) {
  std::string out{display_name(edge.buy)};
  out += " \u2192 ";
  out += display_name(edge.sell);
  return out;
}

std::vector<std::string> exchange_volume_labels(std::span<const ExchangeListing> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const ExchangeListing& entry : entries) {
    std::string label{display_name(entry.exchange)};
    // An absent volume leaves the bare exchange name, whereas a known volume of zero is still
    // shown, as $0.
    if (entry.volume_usd) label += " " + format_usd(*entry.volume_usd);
    out.push_back(std::move(label));
  }
  return out;
}

std::vector<std::string> signal_texts(std::span<const ScoreSignal> signals, bool positive) {
  std::vector<std::string> out;
  for (const ScoreSignal& signal : signals) {
    if (signal.positive == positive) out.push_back(signal.text);
  }
  return out;
}

// Optional values that are absent drop their whole piece, so the number of separators differs from
// row to row. Symbol, age, exchanges, volume and score appear for every row.
std::string listing_summary(const NewListing& row) {
  std::vector<std::string> pieces;
  pieces.push_back(row.symbol + " (" + row.name + ")");
  pieces.push_back("listed " + row.age + " (" + row.listed + ")");
  pieces.push_back(join(exchange_volume_labels(row.trades_on), ", "));
  pieces.push_back("vol " + format_usd(row.volume_usd));
  if (row.change_24h_pct) pieces.push_back("24h " + platform::text::signed_fixed(*row.change_24h_pct, 1) + " %");
  if (row.market_cap_usd) pieces.push_back("mcap " + format_usd(*row.market_cap_usd));
  if (row.spread_bps) pieces.push_back("spread " + format_spread(*row.spread_bps));
  if (row.best_edge) {
    std::string edge = "edge " + edge_route_label(*row.best_edge) + " net " + format_signed_bps(row.best_edge->net_bps);
    // A blocked edge keeps its route and net gap; the reason follows in brackets.
    if (row.best_edge->blocked) edge += " (" + *row.best_edge->blocked + ")";
    pieces.push_back(std::move(edge));
  }
  // Builds "score 3 + a, b - c": raising reasons first, then lowering ones. A side without reasons
  // drops its sign too.
  std::string score = "score " + std::to_string(row.score);
  const std::vector<std::string> positive = signal_texts(row.signals, true);
  const std::vector<std::string> negative = signal_texts(row.signals, false);
  if (!positive.empty()) score += " + " + join(positive, ", ");
  if (!negative.empty()) score += " - " + join(negative, ", ");
  pieces.push_back(std::move(score));
  return join(pieces, " | ");
}

}  // namespace tolvane_core::scanner
