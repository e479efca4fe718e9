// The scanner's ten public REST sources: the client they share, their hosts,
// the table of what each one reads, and the fetch that runs all ten at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/scanner/records.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/error.hpp"

namespace tolvane_core::scanner {

using platform::rt::Error;
using platform::rt::Result;

// Bounds every scanner request, connect to last body byte: one hung host must
// not hold up the other nine sources, nor every later scan.
inline constexpr std::chrono::milliseconds SCANNER_TIMEOUT{30'000};
inline constexpr std::string_view SCANNER_USER_AGENT = "tolvane";

// The scanner's one client: 30 s per request, the user agent "tolvane", and
// the client's body cap (64 MiB, far above Binance's largest list). Tests
// shorten the time-out; nothing builds the client without one.
platform::net::HttpClient make_scanner_client(std::chrono::milliseconds timeout = SCANNER_TIMEOUT);

// One GET and the strict decoding of its whole body as T. The errors are the
// client's, in "{:#}" form:
//   "error sending request for url (URL): ..."       nothing came back
//   "HTTP status client error (404 Not Found) for url (URL)"   and "server error" for 5xx
//   "error decoding response body: <why>"            the body broke off or does not decode
// Instantiated for every reply type of the table and for the daily candles.
template <class T>
boost::asio::awaitable<Result<T>> get_json(const platform::net::HttpClient& client, std::string url);

}  // namespace tolvane_core::scanner

namespace tolvane_core::scanner::sources {

using platform::rt::Error;
using platform::rt::Result;

// Where the sources live. Each is an origin (scheme, host, optional port) that
// the source's path is appended to; Gate's is its API root ending in /api/v4,
// the setting TOLVANE_GATE_API_URL it shares with the Gate listing checks. A
// trailing "/" is dropped.
struct SourceHosts {
  std::string binance_api;      // spot REST API
  std::string binance_futures;  // USD-M futures REST API
  std::string binance_web;      // the main web host, which serves the Alpha list
  std::string gate_api;         // ".../api/v4"
  std::string mexc_api;
  std::string bybit_api;
  std::string okx_api;

  // The exchanges' public hosts, each replaced by its variable when that is
  // set to something.
  static SourceHosts from_environment();
  // Every source at one origin (a loopback fake): Gate's root is
  // origin + "/api/v4".
  static SourceHosts at(std::string_view origin);

  bool operator==(const SourceHosts&) const = default;
};

inline constexpr const char* BINANCE_API_URL_VARIABLE = "TOLVANE_BINANCE_API_URL";
inline constexpr const char* BINANCE_FUTURES_URL_VARIABLE = "TOLVANE_BINANCE_FUTURES_URL";
inline constexpr const char* BINANCE_WEB_URL_VARIABLE = "TOLVANE_BINANCE_WEB_URL";
inline constexpr const char* MEXC_API_URL_VARIABLE = "TOLVANE_MEXC_API_URL";
inline constexpr const char* BYBIT_API_URL_VARIABLE = "TOLVANE_BYBIT_API_URL";
inline constexpr const char* OKX_API_URL_VARIABLE = "TOLVANE_OKX_API_URL";

// The sources in the order they are fetched, indexed and reported.
enum class SourceId : std::size_t {
  BinanceSpot,
  BinanceFutures,
  BinanceAlpha,
  GatePairs,
  GateTickers,
  GateCurrencies,
  MexcSymbols,
  MexcTickers,
  Bybit,
  Okx,
};
inline constexpr std::size_t SOURCE_COUNT = 10;

// One row of the fixed source table.
struct ScanSource {
  SourceId id;
  std::string_view display_name;  // "Binance spot", ... as warnings and failure lines show it
  std::string_view path;          // path and query, appended to the host
};

inline constexpr std::array<ScanSource, SOURCE_COUNT> SCAN_SOURCES{{
    {SourceId::BinanceSpot, "Binance spot", "/api/v3/ticker/price"},
    {SourceId::BinanceFutures, "Binance futures", "/fapi/v1/ticker/price"},
    {SourceId::BinanceAlpha, "Binance Alpha",
     "/bapi/defi/v1/public/wallet-direct/buw/wallet/cex/alpha/all/token/list"},
    {SourceId::GatePairs, "Gate pairs", "/spot/currency_pairs"},
    {SourceId::GateTickers, "Gate tickers", "/spot/tickers"},
    {SourceId::GateCurrencies, "Gate currencies", "/spot/currencies"},
    {SourceId::MexcSymbols, "MEXC symbols", "/api/v3/exchangeInfo"},
    {SourceId::MexcTickers, "MEXC tickers", "/api/v3/ticker/24hr"},
    {SourceId::Bybit, "Bybit", "/v5/market/tickers?category=spot"},
    {SourceId::Okx, "OKX", "/api/v5/market/tickers?instType=SPOT"},
}};

constexpr std::string_view display_name(SourceId id) { return SCAN_SOURCES[static_cast<std::size_t>(id)].display_name; }

// The full address of a source.
std::string source_url(const SourceHosts& hosts, SourceId id);

// The outcome of one scan's fetch: every source's decoded reply or its error,
// in table order.
struct SourceResults {
  Result<std::vector<BinancePrice>> binance_spot = fail_unset();
  Result<std::vector<BinancePrice>> binance_futures = fail_unset();
  Result<AlphaList> binance_alpha = fail_unset();
  Result<std::vector<GatePair>> gate_pairs = fail_unset();
  Result<std::vector<GateTicker>> gate_tickers = fail_unset();
  Result<std::vector<GateCurrency>> gate_currencies = fail_unset();
  Result<MexcInfo> mexc_symbols = fail_unset();
  Result<std::vector<MexcTicker>> mexc_tickers = fail_unset();
  Result<BybitResp> bybit = fail_unset();
  Result<OkxResp> okx = fail_unset();

 private:
  static std::unexpected<Error> fail_unset() { return std::unexpected(Error("not fetched")); }
};

// The ten requests, all in flight together on the calling coroutine; yields
// once every one has finished. Never fails as a whole.
boost::asio::awaitable<SourceResults> fetch_sources(const platform::net::HttpClient& client,
                                                    const SourceHosts& hosts);

// A failed source: warns "scanner: {name} failed: {error:#}" under
// tolvane_core::scanner::sources and appends "{name}: {error:#}" to
// `failures`. An absent error does nothing.
void note_source_failure(std::vector<std::string>& failures, std::string_view name, std::optional<Error> error);

}  // namespace tolvane_core::scanner::sources
