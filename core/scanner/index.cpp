/*
 * Converts the raw answers of the ten sources into the lookup sets, maps and filtered lists the
 * scanner keeps between rebuilds. index_sources hands each result to take, which either replaces
 * one scanner field with a fresh index or keeps the old field and records a failure line. The
 * indexers reduce exchange symbols to bare base assets, so that one token can be found under the
 * same key across exchanges. Ticker figures are brought to common units on the way, with changes
 * in percent.
 */
#include "core/scanner/index.hpp"

#include <array>
#include <utility>

#include "core/scanner/state.hpp"
#include "core/scanner/texts.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::scanner {

namespace {

// The view is left untouched when the suffix does not match, so callers can try several suffixes
// in turn on the same view.
bool strip_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// Converts one figure; a present text that is no finite decimal is absent.
std::optional<double> figure(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_decimal(std::string_view(*text));
}

// Brings a change given as a fraction to percent: 0.05 becomes 5. An absent figure stays absent
// and does not turn into zero.
std::optional<double> times_100(std::optional<double> fraction) {
  if (!fraction) return std::nullopt;
  return *fraction * 100.0;
}

// The one loop all four ticker maps share: suffix test, conversion, insert
// with the later ticker winning.
template <class Ticker, class Key, class Stats>
TextMap<TickerStats> index_tickers(std::vector<Ticker> tickers, std::string_view suffix, Key key, Stats stats) {
  TextMap<TickerStats> out;
  out.reserve(tickers.size());
  for (Ticker& ticker : tickers) {
    std::string_view base = key(ticker);
    // Pairs against other quote assets are dropped here: with the suffix "_USDT", "ABC_USDT" is
    // stored as "ABC" and "ABC_BTC" is skipped.
    if (!strip_suffix(base, suffix)) continue;
    // The key is a copy because the view points into a ticker that is gone once this function
    // returns.
    out.insert_or_assign(std::string(base), stats(ticker));
  }
  return out;
}

// Several symbols of one base, such as "ABCUSDT" and "ABCUSDC", collapse into one entry. Symbols
// for which base_of finds no base are left out.
template <class Base>
TextSet collect_bases(std::vector<BinancePrice> prices, Base base_of) {
  TextSet out;
  out.reserve(prices.size());
  for (const BinancePrice& price : prices) {
    if (auto base = base_of(price.symbol)) out.emplace(*base);
  }
  return out;
}

}  // namespace

std::optional<std::string_view> strip_quote_asset(std::string_view symbol) {
  std::string_view base = symbol;
  // The chain stops at the first match, so just one quote asset is removed: "FDUSDUSDT" gives
  // "FDUSD", not an empty base.
  if (!strip_suffix(base, "FDUSD") && !strip_suffix(base, "USDT") && !strip_suffix(base, "USDC")) {
    return std::nullopt;
  }
  // A symbol that is nothing but a quote asset, such as "USDT", has no base.
  if (base.empty()) return std::nullopt;
  return base;
}

std::optional<std::string_view> futures_base_asset(std::string_view symbol) {
  auto base = strip_quote_asset(symbol);
  if (!base) return std::nullopt;
  // Longer multipliers must be tried first: "1000000ABC" tested against "1000" would leave
  // "000ABC". One prefix at most is removed, and a base such as "1INCH" matches none and stays
  // whole.
  for (std::string_view prefix : {"1000000", "10000", "1000", "1M"}) {
    if (base->starts_with(prefix)) {
      base->remove_prefix(prefix.size());
      break;
    }
  }
  return base;
}

TextSet collect_spot_bases(std::vector<BinancePrice> prices) {
  return collect_bases(std::move(prices), strip_quote_asset);
}

TextSet collect_futures_bases(std::vector<BinancePrice> prices) {
  return collect_bases(std::move(prices), futures_base_asset);
}

TextMap<AlphaToken> index_alpha_tokens(AlphaList list) {
  TextMap<AlphaToken> out;
  out.reserve(list.data.size());
  for (AlphaToken& token : list.data) {
    // The key is made while the token still owns its symbol, as the next line moves the token
    // away. Symbols that differ only in case share a key, and the later one wins.
    std::string key = platform::text::to_upper_unicode(token.symbol);
    out.insert_or_assign(std::move(key), std::move(token));
  }
  return out;
}

std::vector<GatePair> keep_usdt_gate_pairs(std::vector<GatePair> pairs) {
  std::erase_if(pairs, [](const GatePair& pair) { return pair.quote != "USDT"; });
  return pairs;
}

TextMap<GateCurrency> index_gate_currencies(std::vector<GateCurrency> currencies) {
  TextMap<GateCurrency> out;
  out.reserve(currencies.size());
  for (GateCurrency& currency : currencies) {
    // Copied, not moved, because the stored record keeps its own currency code as well.
    std::string key = currency.currency;
    out.insert_or_assign(std::move(key), std::move(currency));
  }
  return out;
}

// A symbol must pass all three tests to stay. The candidate step does not repeat them, so it
// relies on this filter having run.
std::vector<MexcSymbol> keep_usdt_mexc_symbols(std::vector<MexcSymbol> symbols) {
  std::erase_if(symbols, [](const MexcSymbol& s) {
    return s.quoteAsset != "USDT" || s.status != "1" || !s.isSpotTradingAllowed;
  });
  return symbols;
}

TextMap<TickerStats> index_gate_tickers(std::vector<GateTicker> tickers) {
  return index_tickers(
      std::move(tickers), "_USDT", [](const GateTicker& t) { return std::string_view(t.currency_pair); },
      [](const GateTicker& t) {
        // Filled by position: quote volume, change, best bid, best ask; the other three builders
        // must keep this order. The change is taken as it comes, without the scaling that MEXC and
        // Bybit need.
        return TickerStats{figure(t.quote_volume), figure(t.change_percentage), figure(t.highest_bid),
                           figure(t.lowest_ask)};
      });
}

TextMap<TickerStats> index_mexc_tickers(std::vector<MexcTicker> tickers) {
  return index_tickers(
      std::move(tickers), "USDT", [](const MexcTicker& t) { return std::string_view(t.symbol); },
      [](const MexcTicker& t) {
        return TickerStats{figure(t.quoteVolume), times_100(figure(t.priceChangePercent)), figure(t.bidPrice),
                           figure(t.askPrice)};
      });
}

TextMap<TickerStats> index_bybit_tickers(std::vector<BybitTicker> tickers) {
  return index_tickers(
      std::move(tickers), "USDT", [](const BybitTicker& t) { return std::string_view(t.symbol); },
      [](const BybitTicker& t) {
        return TickerStats{figure(t.turnover24h), times_100(figure(t.price24hPcnt)), figure(t.bid1Price),
                           figure(t.ask1Price)};
      });
}

TextMap<TickerStats> index_okx_tickers(std::vector<OkxTicker> tickers) {
  return index_tickers(
      std::move(tickers), "-USDT", [](const OkxTicker& t) { return std::string_view(t.instId); },
      [](const OkxTicker& t) {
        // OKX sends no change figure; it is worked out from the window's
        // opening price, which must be positive to divide by.
        std::optional<double> change;
        const auto last = figure(t.last);
        const auto open = figure(t.open24h);
        // A last price of 110 against an opening price of 100 gives (1.1 - 1) * 100, a change of
        // 10 percent. If either price is absent, the change is absent too, but the other figures
        // are still kept.
        if (last && open && *open > 0.0) change = (*last / *open - 1.0) * 100.0;
        return TickerStats{figure(t.volCcy24h), change, figure(t.bidPx), figure(t.askPx)};
      });
}

namespace {

// A success replaces the field with its index; a failure leaves the field
// alone and becomes a line.
template <class T, class Field, class Indexer>
void take(std::vector<std::string>& failures, sources::SourceId id, Result<T>&& result, Field& field,
          Indexer indexer) {
  if (result) {
    // The new index replaces the old one whole, so entries the source no longer sends disappear.
    // After a failure the rebuild goes on with the last good data, or with the field's initial
    // value if there has been none.
    field = indexer(std::move(*result));
    return;
  }
  sources::note_source_failure(failures, sources::display_name(id), std::move(result.error()));
}

}  // namespace

// The sources are taken independently, so one failure does not hold back the others. The order of
// the calls sets the order of the returned lines, and an empty list means that all ten succeeded.
std::vector<std::string> index_sources(Scanner& scanner, sources::SourceResults results) {
  using sources::SourceId;
  std::vector<std::string> failures;
  take(failures, SourceId::BinanceSpot, std::move(results.binance_spot), scanner.spot_bases, collect_spot_bases);
  take(failures, SourceId::BinanceFutures, std::move(results.binance_futures), scanner.futures_bases,
       collect_futures_bases);
  take(failures, SourceId::BinanceAlpha, std::move(results.binance_alpha), scanner.alpha_tokens, index_alpha_tokens);
  take(failures, SourceId::GatePairs, std::move(results.gate_pairs), scanner.gate_pairs, keep_usdt_gate_pairs);
  take(failures, SourceId::GateTickers, std::move(results.gate_tickers), scanner.gate_tickers, index_gate_tickers);
  take(failures, SourceId::GateCurrencies, std::move(results.gate_currencies), scanner.gate_currencies,
       index_gate_currencies);
  // MEXC, Bybit and OKX wrap their lists in an outer record, so a small lambda takes the list out
  // before indexing.
  take(failures, SourceId::MexcSymbols, std::move(results.mexc_symbols), scanner.mexc_symbols,
       [](MexcInfo info) { return keep_usdt_mexc_symbols(std::move(info.symbols)); });
  take(failures, SourceId::MexcTickers, std::move(results.mexc_tickers), scanner.mexc_tickers, index_mexc_tickers);
  take(failures, SourceId::Bybit, std::move(results.bybit), scanner.bybit_tickers,
       [](BybitResp resp) { return index_bybit_tickers(std::move(resp.result.list)); });
  take(failures, SourceId::Okx, std::move(results.okx), scanner.okx_tickers,
       [](OkxResp resp) { return index_okx_tickers(std::move(resp.data)); });
  return failures;
}

}  // namespace tolvane_core::scanner
