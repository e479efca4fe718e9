/*
 * Describes one listing candidate as a finished row, or drops it when it has no listing time or is
 * too old. build_listing gathers the figures per exchange into one list, from which the exchange
 * entries, the most traded exchange and the best edge are all derived. It then adds market cap,
 * holders, names and flags, and hands the row to score_listing, which reads nothing but the row
 * and the clock. Scoring therefore has to come last. The ListingContext must be ready beforehand,
 * as it tells which bases Gate and MEXC list.
 */
#include "core/scanner/score.hpp"

#include <array>
#include <charconv>
#include <ctime>

#include "core/scanner/texts.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::scanner {

namespace {

// Signal thresholds.
constexpr double VOLUME_HIGH = 1'000'000.0;
// Volume bands: from 1,000,000 the weight is 2, from 250,000 it is 1, from 50,000 there is no
// signal, and below that it is -1 once the token is listed.
constexpr double VOLUME_GOOD = 250'000.0;
constexpr double VOLUME_THIN = 50'000.0;
// Market cap bands: from 100 million the weight is 2, from 10 million it is 1, from 2 million
// there is no signal, and below that it is -1. An unknown market cap gives no signal.
constexpr double MCAP_LARGE = 100'000'000.0;
constexpr double MCAP_GOOD = 10'000'000.0;
constexpr double MCAP_TINY = 2'000'000.0;
constexpr std::uint64_t HOLDERS_MANY = 10'000;
// Both spread limits are inclusive: 20 bps still counts as tight and 100 bps already as wide.
// Anything between gives no signal.
constexpr double SPREAD_TIGHT_BPS = 20.0;
constexpr double SPREAD_WIDE_BPS = 100.0;
constexpr double PUMPED_PCT = 100.0;
constexpr double DUMPED_PCT = -50.0;

// The result points into the map, so it holds only while that entry stays there; null means the
// key is missing.
template <class Map>
const typename Map::mapped_type* find_in(const Map& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Gate and MEXC count by their pair lists (a ticker alone does not make a
// listing: the pair may have been filtered out); Bybit and OKX have only
// their tickers to go by.
std::optional<ExchangeFigures> listed_figures(ListingExchange exchange, bool listed,
                                              const TextMap<TickerStats>& tickers, std::string_view symbol) {
  if (!listed) return std::nullopt;
  const TickerStats* stats = find_in(tickers, symbol);
  // A listed symbol without a ticker still gets an entry, with default figures, so the exchange
  // shows up in trades_on.
  return ExchangeFigures{exchange, stats ? *stats : TickerStats{}};
}

std::optional<ExchangeFigures> ticker_figures(ListingExchange exchange, const TextMap<TickerStats>& tickers,
                                              std::string_view symbol) {
  const TickerStats* stats = find_in(tickers, symbol);
  if (stats == nullptr) return std::nullopt;
  return ExchangeFigures{exchange, *stats};
}

// Local "%d %b %H:%M", or the empty text for a time no calendar date holds.
std::string listed_text(std::int64_t listed_at) {
  const std::time_t tt = static_cast<std::time_t>(listed_at);
  std::tm tm{};
  // The broken-down time itself is not used. The call only tests whether the time can be converted
  // at all before it is formatted.
  if (localtime_r(&tt, &tm) == nullptr) return {};
  return platform::text::format_local_time(listed_at, "%d %b %H:%M");
}

std::optional<double> market_cap(const AlphaToken* alpha, const GateCurrency* gate_currency) {
  std::optional<double> chosen;
  if (alpha) chosen = parse_decimal(alpha->marketCap);
  // Binance's figure, when it is a number at all, is taken even when it is
  // no use: it says more about the token than Gate's.
  if (!chosen && gate_currency) chosen = parse_decimal(gate_currency->market_cap);
  // Zero, negative values and NaN all fail this test. An Alpha figure of 0 thus gives no market
  // cap even when Gate has one, while an Alpha text that does not parse falls back to Gate.
  if (chosen && *chosen > 0.0) return chosen;
  return std::nullopt;
}

std::string joined(std::span<const std::string_view> names, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += names[i];
  }
  return out;
}

}  // namespace

// The sets hold views of the strings inside the source lists, so those lists must stay unchanged
// while the context is in use. A base that occurs in several pairs is kept once.
ListingContext::ListingContext(const ListingSources& sources_) : sources(sources_) {
  gate_bases.reserve(sources.gate_pairs.size());
  for (const GatePair& pair : sources.gate_pairs) gate_bases.insert(pair.base);
  mexc_bases.reserve(sources.mexc_symbols.size());
  for (const MexcSymbol& symbol : sources.mexc_symbols) mexc_bases.insert(symbol.baseAsset);
}

std::optional<double> spread_bps(const TickerStats& stats) {
  if (!stats.bid || !stats.ask) return std::nullopt;
  const double bid = *stats.bid;
  const double ask = *stats.ask;
  // Written as negations so that NaN is rejected too. Equal bid and ask pass and give a spread of
  // 0.
  if (!(bid > 0.0) || !(ask >= bid)) return std::nullopt;
  // With bid 99 and ask 101 the mid is 100 and the spread 2 / 100 * 10,000 = 200 bps.
  return (ask - bid) / ((bid + ask) * 0.5) * 10'000.0;
}

std::vector<ExchangeFigures> present_exchanges(std::span<const std::optional<ExchangeFigures>> figures) {
  std::vector<ExchangeFigures> out;
  out.reserve(figures.size());
  for (const auto& f : figures) {
    if (f) out.push_back(*f);
  }
  return out;
}

std::vector<ExchangeListing> exchange_listings(std::span<const ExchangeFigures> present) {
  std::vector<ExchangeListing> out;
  out.reserve(present.size());
  for (const ExchangeFigures& f : present) {
    out.push_back(ExchangeListing{f.exchange, f.stats.volume_usd, spread_bps(f.stats)});
  }
  return out;
}

std::optional<ExchangeFigures> most_traded(std::span<const ExchangeFigures> present) {
  const ExchangeFigures* best = nullptr;
  for (const ExchangeFigures& f : present) {
    // An exchange without a volume cannot be chosen, even when it is the only one present.
    if (!f.stats.volume_usd) continue;
    if (best == nullptr || *f.stats.volume_usd >= *best->stats.volume_usd) best = &f;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<EdgeQuote> edge_quotes(std::span<const ExchangeFigures> present) {
  std::vector<EdgeQuote> out;
  for (const ExchangeFigures& f : present) {
    const TickerStats& s = f.stats;
    // A volume of exactly EDGE_MIN_VOLUME passes; an unknown one or NaN does not. With the two
    // checks below, each quote has a positive bid and an ask no lower, so the mids that best_edge
    // divides by are above zero.
    if (!s.volume_usd || !(*s.volume_usd >= EDGE_MIN_VOLUME)) continue;
    if (!s.bid || !(*s.bid > 0.0)) continue;
    if (!s.ask || !(*s.ask >= *s.bid)) continue;
    out.push_back(EdgeQuote{f, *s.bid, *s.ask, (*s.bid + *s.ask) * 0.5});
  }
  return out;
}

std::optional<BestEdge> best_edge(std::span<const EdgeQuote> quotes, const GateCurrency* gate_currency) {
  std::optional<BestEdge> best;
  // Every ordered pair is tried, so each two exchanges are compared in both directions; four
  // quotes give twelve pairs.
  for (const EdgeQuote& buy : quotes) {
    for (const EdgeQuote& sell : quotes) {
      if (sell.figures.exchange == buy.figures.exchange) continue;
      // You buy at the ask and sell at the bid, measured against the average of both mids. Buying
      // on 97/99 and selling on 101/103 gives (101 - 99) / 100 * 10,000 = 200 bps gross; both
      // taker fees then come off for the net.
      const double gross = (sell.bid - buy.ask) / ((buy.mid + sell.mid) * 0.5) * 10'000.0;
      const double net = gross - taker_fee_bps(buy.figures.exchange) - taker_fee_bps(sell.figures.exchange);
      // The first pair is taken whatever its net, so the best edge can be negative. The strict
      // comparison keeps the earlier pair on a tie.
      if (!best || net > best->net_bps) {
        best = BestEdge{.buy = buy.figures.exchange, .sell = sell.figures.exchange, .gross_bps = gross, .net_bps = net};
      }
    }
  }
  // What Gate's wallet allows says whether the gap can be carried out, not
  // which gap is best.
  if (best && gate_currency) {
    // Tokens bought on Gate have to be withdrawn, and tokens sold there have to be deposited
    // first. An edge never has Gate on both sides, so at most one reason applies. A blocked edge
    // is still returned, not swapped for the next best.
    if (best->buy == ListingExchange::Gate && gate_currency->withdraw_disabled) {
      best->blocked = "Gate withdrawals closed";
    } else if (best->sell == ListingExchange::Gate && gate_currency->deposit_disabled) {
      best->blocked = "Gate deposits closed";
    }
  }
  return best;
}

std::vector<std::string_view> other_exchange_names(std::span<const ExchangeListing> trades_on) {
  std::vector<std::string_view> out;
  for (const ExchangeListing& entry : trades_on) {
    if (entry.exchange == ListingExchange::Bybit || entry.exchange == ListingExchange::Okx) {
      out.push_back(display_name(entry.exchange));
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_holders(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // std::from_chars takes no leading plus, so a single one is removed by hand. A second plus, a
  // minus or a thousands separator fails the digit check below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The text is all digits by now, so this catches numbers beyond 64 bits, which count as unknown
  // and are not clamped.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Each signal's weight goes straight into the score. Binance futures (2), Gate and MEXC together
// (1), a volume of 300,000 (1) and a spread of 120 bps (-1) add up to 3 when nothing else applies.
Scoring score_listing(const NewListing& row, std::int64_t now) {
  Scoring out;
  auto add = [&out](std::string text, bool positive, std::int32_t weight) {
    out.signals.push_back(ScoreSignal{std::move(text), positive});
    out.score += weight;
  };

  if (row.binance_futures) add("Binance futures", true, 2);
  if (row.binance_alpha) add("Binance Alpha", true, 1);
  const std::vector<std::string_view> others = other_exchange_names(row.trades_on);
  // The weight is the number of names, so trading on both Bybit and OKX adds 2 in a single signal.
  if (!others.empty()) add("on " + joined(others, " + "), true, static_cast<std::int32_t>(others.size()));
  bool on_gate = false;
  bool on_mexc = false;
  for (const ExchangeListing& entry : row.trades_on) {
    on_gate = on_gate || entry.exchange == ListingExchange::Gate;
    on_mexc = on_mexc || entry.exchange == ListingExchange::Mexc;
  }
  if (on_gate && on_mexc) add("Gate + MEXC", true, 1);
  if (row.volume_usd >= VOLUME_HIGH) {
    add("vol " + format_usd(row.volume_usd), true, 2);
  } else if (row.volume_usd >= VOLUME_GOOD) {
    add("vol " + format_usd(row.volume_usd), true, 1);
  }
  if (row.market_cap_usd && *row.market_cap_usd >= MCAP_GOOD) {
    add("mcap " + format_usd(*row.market_cap_usd), true, *row.market_cap_usd >= MCAP_LARGE ? 2 : 1);
  }
  // The division drops the remainder: 12,999 holders read "12k holders".
  if (row.holders && *row.holders >= HOLDERS_MANY) add(std::to_string(*row.holders / 1000) + "k holders", true, 1);
  if (row.spread_bps && *row.spread_bps <= SPREAD_TIGHT_BPS) add("tight spread " + format_spread(*row.spread_bps), true, 1);

  // A scheduled listing has no trading yet, so no volume is no warning.
  if (now >= row.listed_at && row.volume_usd < VOLUME_THIN) add("thin: " + format_usd(row.volume_usd) + " vol", false, -1);
  if (row.market_cap_usd && *row.market_cap_usd < MCAP_TINY) add("tiny mcap " + format_usd(*row.market_cap_usd), false, -1);
  if (row.change_24h_pct && *row.change_24h_pct >= PUMPED_PCT) {
    add("pumped " + platform::text::signed_fixed(*row.change_24h_pct, 0) + " %", false, -1);
  } else if (row.change_24h_pct && *row.change_24h_pct <= DUMPED_PCT) {
    add("dumped " + platform::text::signed_fixed(*row.change_24h_pct, 0) + " %", false, -1);
  }
  if (row.spread_bps && *row.spread_bps >= SPREAD_WIDE_BPS) add("wide spread " + format_spread(*row.spread_bps), false, -1);
  return out;
}

std::optional<NewListing> build_listing(const ListingCandidate& candidate, std::int64_t now,
                                        const ListingContext& context) {
  if (!candidate.listed_at || candidate.old_on_mexc) return std::nullopt;
  // A listing time still ahead makes the difference below negative, which passes the window test,
  // so scheduled listings get a row as well.
  const std::int64_t listed_at = *candidate.listed_at;
  // Listing times come from the exchanges unchecked: 128 bits keep the
  // difference exact for any of them.
  if (static_cast<__int128>(now) - listed_at > LISTING_WINDOW) return std::nullopt;

  const ListingSources& sources = context.sources;
  const std::string_view symbol = candidate.symbol;
  // The order matters beyond display: it decides which exchange most_traded and best_edge pick on
  // a tie.
  const std::array<std::optional<ExchangeFigures>, 4> figures{
      listed_figures(ListingExchange::Gate, context.gate_bases.contains(symbol), sources.gate_tickers, symbol),
      listed_figures(ListingExchange::Mexc, context.mexc_bases.contains(symbol), sources.mexc_tickers, symbol),
      ticker_figures(ListingExchange::Bybit, sources.bybit_tickers, symbol),
      ticker_figures(ListingExchange::Okx, sources.okx_tickers, symbol),
  };
  const std::vector<ExchangeFigures> present = present_exchanges(figures);

  NewListing row;
  row.symbol = std::string(symbol);
  row.listed_at = listed_at;
  row.trades_on = exchange_listings(present);
  // Change and spread are taken from the same exchange, so they describe one market. Without any
  // known volume neither is set here.
  if (const std::optional<ExchangeFigures> top = most_traded(present)) {
    row.change_24h_pct = top->stats.change_24h_pct;
    row.spread_bps = spread_bps(top->stats);
  }

  const GateCurrency* gate_currency = find_in(sources.gate_currencies, symbol);
  // Stricter than trades_on: an exchange with little volume or an unusable quote is still listed
  // in the row but takes no part in the edge.
  const std::vector<EdgeQuote> quotes = edge_quotes(present);
  row.best_edge = best_edge(quotes, gate_currency);

  // The Alpha map is keyed in upper case, so a symbol with lower-case
  // letters never matches.
  const AlphaToken* alpha = find_in(sources.alpha_tokens, symbol);
  row.binance_alpha = alpha != nullptr;
  row.market_cap_usd = market_cap(alpha, gate_currency);
  if (alpha && alpha->holders) row.holders = parse_holders(std::string_view(*alpha->holders));
  row.binance_futures = sources.futures_bases.contains(symbol);

  // The candidate's own name comes first, and Alpha's only fills the gap.
  if (!candidate.name.empty()) {
    row.name = std::string(candidate.name);
  } else if (alpha) {
    row.name = alpha->name;
  }
  row.listed = listed_text(listed_at);
  row.age = format_age(listed_at, now);
  for (const ExchangeListing& entry : row.trades_on) {
    // Volume is summed over the exchanges, unlike change and spread: 200,000 on Gate and 60,000 on
    // MEXC make 260,000, enough for the VOLUME_GOOD signal that neither reaches alone.
    if (entry.volume_usd) row.volume_usd += *entry.volume_usd;
  }

  // Must follow all the assignments above, since a field filled in later would be missing from the
  // score and its signals.
  Scoring scoring = score_listing(row, now);
  row.signals = std::move(scoring.signals);
  row.score = scoring.score;
  return row;
}

}  // namespace tolvane_core::scanner
