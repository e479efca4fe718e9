/*
 * Fetches the scanner's ten sources over HTTP and decodes each into a typed result of its own.
 * SourceHosts supplies the base addresses, source_url joins them with the paths in SCAN_SOURCES,
 * and fetch_sources runs get_json for all of them at the same time. A source that fails leaves an
 * error in its own slot and does not touch the others. note_source_failure turns such an error
 * into a warning in the log and an entry in a list of failures.
 */
#include "core/scanner/sources.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/listings.hpp"
#include "core/settings.hpp"
#include "platform/log/log.hpp"

namespace tolvane_core::scanner {

namespace net = platform::net;

net::HttpClient make_scanner_client(std::chrono::milliseconds timeout) {
  return net::HttpClient(net::HttpClientOptions{}
                             .with_timeout(timeout)
                             .with_user_agent(std::string(SCANNER_USER_AGENT))
                             .with_max_body_bytes(net::default_max_body_bytes));
}

// Request, status and decoding can each fail, and the first failure ends the fetch as an error in
// the Result. The url is taken by value and so lives in the coroutine's frame, but the client is a
// reference and must outlive the call.
template <class T>
boost::asio::awaitable<Result<T>> get_json(const net::HttpClient& client, std::string url) {
  Result<net::HttpResponse> response = co_await client.get(std::move(url));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The status is checked before the body is decoded, so a refused request is reported as such and
  // not as a body of the wrong shape.
  Result<net::HttpResponse> checked = net::error_for_status(std::move(*response));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  Result<T> decoded = decode_reply<T>(checked->body);
  // Only decoding errors get this added context, which sets them apart from request and status
  // errors.
  if (!decoded) co_return std::unexpected(std::move(decoded.error()).context("error decoding response body"));
  co_return decoded;
}

// The template's body is in a .cpp, so other translation units can link only against the types
// instantiated here. A new reply type needs its own line.
template boost::asio::awaitable<Result<std::vector<BinancePrice>>> get_json(const net::HttpClient&, std::string);
template boost::asio::awaitable<Result<AlphaList>> get_json(const net::HttpClient&, std::string);
template boost::asio::awaitable<Result<std::vector<GatePair>>> get_json(const net::HttpClient&, std::string);
template boost::asio::awaitable<Result<std::vector<GateTicker>>> get_json(const net::HttpClient&, std::string);
template boost::asio::awaitable<Result<std::vector<GateCurrency>>> get_json(const net::HttpClient&, std::string);
template boost::asio::awaitable<Result<MexcInfo>> get_json(const net::HttpClient&, std::string);
template boost::asio::awaitable<Result<std::vector<MexcTicker>>> get_json(const net::HttpClient&, std::string);
template boost::asio::awaitable<Result<BybitResp>> get_json(const net::HttpClient&, std::string);
template boost::asio::awaitable<Result<OkxResp>> get_json(const net::HttpClient&, std::string);
template boost::asio::awaitable<Result<std::vector<KlineOpen>>> get_json(const net::HttpClient&, std::string);

}  // namespace tolvane_core::scanner

namespace tolvane_core::scanner::sources {

namespace net = platform::net;

namespace {

constexpr std::string_view LOG_TARGET = "tolvane_core::scanner::sources";

// All trailing slashes go, because source_url appends the path with no separator handling of its
// own.
std::string origin(const char* variable, std::string_view fallback) {
  std::string url = settings::outside_url(variable, fallback);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Fetches one source into its slot of the results.
template <class T>
boost::asio::awaitable<void> fetch_into(const net::HttpClient& client, const std::string& url, Result<T>& slot) {
  // The slot's type selects what the reply is decoded into. Client, url and slot are references,
  // so the caller has to keep them alive until this coroutine ends.
  slot = co_await get_json<T>(client, url);
}

}  // namespace

SourceHosts SourceHosts::from_environment() {
  return SourceHosts{
      .binance_api = origin(BINANCE_API_URL_VARIABLE, "https://api.binance.com"),
      .binance_futures = origin(BINANCE_FUTURES_URL_VARIABLE, "https://fapi.binance.com"),
      .binance_web = origin(BINANCE_WEB_URL_VARIABLE, "https://www.binance.com"),
      // One setting with the Gate listing checks, so both read the same host.
      .gate_api = listings::gate_api_url(),
      .mexc_api = origin(MEXC_API_URL_VARIABLE, "https://api.mexc.com"),
      .bybit_api = origin(BYBIT_API_URL_VARIABLE, "https://api.bybit.com"),
      .okx_api = origin(OKX_API_URL_VARIABLE, "https://www.okx.com"),
  };
}

// Points every source at one origin, with trailing slashes removed first so that the Gate prefix
// and the paths join cleanly.
SourceHosts SourceHosts::at(std::string_view origin_url) {
  std::string base(origin_url);
  while (base.ends_with('/')) base.pop_back();
  // The values go by position and must follow the field order of SourceHosts. Gate's entry alone
  // carries a path prefix, so its sources share the origin but sit under /api/v4.
  return SourceHosts{base, base, base, base + "/api/v4", base, base, base};
}

std::string source_url(const SourceHosts& hosts, SourceId id) {
  // Starts as null and is dereferenced after the switch, so a new SourceId needs a case of its own
  // here.
  const std::string* host = nullptr;
  switch (id) {
    case SourceId::BinanceSpot: host = &hosts.binance_api; break;
    case SourceId::BinanceFutures: host = &hosts.binance_futures; break;
    case SourceId::BinanceAlpha: host = &hosts.binance_web; break;
    case SourceId::GatePairs:
    case SourceId::GateTickers:
    case SourceId::GateCurrencies: host = &hosts.gate_api; break;
    case SourceId::MexcSymbols:
    case SourceId::MexcTickers: host = &hosts.mexc_api; break;
    case SourceId::Bybit: host = &hosts.bybit_api; break;
    case SourceId::Okx: host = &hosts.okx_api; break;
  }
  // The table is indexed by the id's numeric value, so the entries of SCAN_SOURCES must stand in
  // the order of the enum.
  return *host + std::string(SCAN_SOURCES[static_cast<std::size_t>(id)].path);
}

boost::asio::awaitable<SourceResults> fetch_sources(const net::HttpClient& client, const SourceHosts& hosts) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The addresses first, in their own statement: g++ 12 mishandles
  // temporaries that live across a co_await.
  std::array<std::string, SOURCE_COUNT> url;
  // Each address is stored under its id's value, the same index that the lookup below uses.
  for (const ScanSource& source : SCAN_SOURCES) url[static_cast<std::size_t>(source.id)] = source_url(hosts, source.id);
  // Returns a reference into url, not a copy. The array lives in this coroutine's frame, so the
  // references given to fetch_into stay valid while the requests are pending.
  const auto at = [&](SourceId id) -> const std::string& { return url[static_cast<std::size_t>(id)]; };
  SourceResults r;
  // All ten at once; each writes only its own slot, and the group ends when
  // the last one has. None can throw, so none cancels the others.
  co_await (fetch_into(client, at(SourceId::BinanceSpot), r.binance_spot) &&
            fetch_into(client, at(SourceId::BinanceFutures), r.binance_futures) &&
            fetch_into(client, at(SourceId::BinanceAlpha), r.binance_alpha) &&
            fetch_into(client, at(SourceId::GatePairs), r.gate_pairs) &&
            fetch_into(client, at(SourceId::GateTickers), r.gate_tickers) &&
            fetch_into(client, at(SourceId::GateCurrencies), r.gate_currencies) &&
            fetch_into(client, at(SourceId::MexcSymbols), r.mexc_symbols) &&
            fetch_into(client, at(SourceId::MexcTickers), r.mexc_tickers) &&
            fetch_into(client, at(SourceId::Bybit), r.bybit) && fetch_into(client, at(SourceId::Okx), r.okx));
  // There is no overall error: the caller has to look at each slot, which holds either the decoded
  // data or the reason it failed.
  co_return r;
}

// Does nothing without an error, so it can be called for a source whether or not it failed.
// Entries are appended, so the list keeps the order of the calls.
void note_source_failure(std::vector<std::string>& failures, std::string_view name, std::optional<Error> error) {
  if (!error) return;
  platform::log::warn(LOG_TARGET, "scanner: {} failed: {:#}", name, *error);
  failures.push_back(fmt::format("{}: {:#}", name, *error));
}

}  // namespace tolvane_core::scanner::sources
