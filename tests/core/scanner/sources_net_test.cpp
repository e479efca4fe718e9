/*
 * Runs the scanner's downloads against a local HTTP server that plays all the exchanges at once.
 * The tests build SourceHosts from the server's base URL, prepare replies for the paths, drive the
 * coroutine to its end with run, and then look at the decoded result and at what the server
 * recorded. The first part covers addresses, client settings and the ten sources fetched together,
 * including the exact text of failures. The second covers the lookups of listing dates from daily
 * candles, one by one and several at a time. Replies are delayed on purpose to force overlap or
 * time-outs, so delays and client time-outs belong together.
 */
#include "core/scanner/sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/scanner/listing_dates.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/http_server.hpp"

namespace tolvane_core::scanner {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::Reply;
using sources::SourceHosts;
using sources::SourceId;

// Runs one coroutine to its end on an io_context with two threads, as the
// runtime does.
template <class T>
T run(asio::awaitable<T> task) {
  // The coroutine is spawned before either thread calls run(), since an io_context without work
  // would return at once. When both calls have returned the work is done, so get() doesn't block;
  // it rethrows an exception that left the coroutine.
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  return future.get();
}

std::string fixture(std::string_view name) {
  return platform::fs::read_file(std::string(TOLVANE_SOURCE_DIR "/tests/core/scanner/fixtures/") + std::string(name))
      .value();
}

// The path each source is fetched from on a fake holding every host.
std::string path_of(SourceId id) {
  // An empty host leaves a URL that starts with its path. The query is cut off because routes are
  // set by path alone: "/v5/market/tickers?category=spot" becomes "/v5/market/tickers". Without a
  // '?' find gives npos and the whole text is kept.
  const SourceHosts hosts = SourceHosts::at("");
  std::string url = sources::source_url(hosts, id);
  return url.substr(0, url.find('?'));
}

// Gives each source a valid body from the fixture files. A test that wants one source to fail
// calls this first and then sets that path again, so the order of the calls matters.
void serve_all(fakes::HttpServer& server, std::chrono::milliseconds delay = 0ms) {
  const std::pair<SourceId, const char*> files[] = {
      {SourceId::BinanceSpot, "binance_ticker_price.json"},
      {SourceId::BinanceFutures, "binance_futures_ticker_price.json"},
      {SourceId::BinanceAlpha, "binance_alpha_token_list.json"},
      {SourceId::GatePairs, "gate_currency_pairs.json"},
      {SourceId::GateTickers, "gate_tickers.json"},
      {SourceId::GateCurrencies, "gate_currencies.json"},
      {SourceId::MexcSymbols, "mexc_exchange_info.json"},
      {SourceId::MexcTickers, "mexc_ticker_24hr.json"},
      {SourceId::Bybit, "bybit_tickers_spot.json"},
      {SourceId::Okx, "okx_tickers_spot.json"},
  };
  for (const auto& [id, file] : files) server.route("GET", path_of(id), Reply::json(fixture(file)).after(delay));
}

TEST(ScannerSourcesNet, AddressesOfTheTable) {
  // The slash at the end of the base must be dropped, or the joined addresses would hold two in a
  // row.
  const SourceHosts hosts = SourceHosts::at("https://h/");
  EXPECT_EQ(hosts.gate_api, "https://h/api/v4");
  EXPECT_EQ(sources::source_url(hosts, SourceId::GateTickers), "https://h/api/v4/spot/tickers");
  EXPECT_EQ(sources::source_url(hosts, SourceId::Bybit), "https://h/v5/market/tickers?category=spot");
  EXPECT_EQ(sources::source_url(hosts, SourceId::Okx), "https://h/api/v5/market/tickers?instType=SPOT");
  EXPECT_EQ(sources::source_url(hosts, SourceId::BinanceFutures), "https://h/fapi/v1/ticker/price");
}

TEST(ScannerSourcesNet, HostsFromTheEnvironment) {
  ::setenv("TOLVANE_MEXC_API_URL", "http://127.0.0.1:1/", 1);
  ::setenv("TOLVANE_OKX_API_URL", "", 1);  // empty counts as unset
  // The variables belong to the whole process, so they are removed right after this read and
  // before the checks, which keeps them out of the other tests.
  const SourceHosts hosts = SourceHosts::from_environment();
  ::unsetenv("TOLVANE_MEXC_API_URL");
  ::unsetenv("TOLVANE_OKX_API_URL");
  EXPECT_EQ(hosts.mexc_api, "http://127.0.0.1:1");
  EXPECT_EQ(hosts.okx_api, "https://www.okx.com");
  // Read again with the variables gone, to show the built-in address.
  EXPECT_EQ(sources::source_url(SourceHosts::from_environment(), SourceId::BinanceSpot),
            "https://api.binance.com/api/v3/ticker/price");
}

TEST(ScannerSourcesNet, TheScannersClient) {
  const auto client = make_scanner_client();
  EXPECT_EQ(client.options().timeout, std::optional<std::chrono::milliseconds>(30s));
  EXPECT_EQ(client.options().user_agent, "tolvane");
  // At least 64 MiB, or 67,108,864 bytes. A lower cap would turn a large symbol list into a
  // decoding failure.
  EXPECT_GE(client.options().max_body_bytes, std::size_t{64} << 20);
}

TEST(ScannerSourcesNet, FetchesAndDecodesAllTen) {
  fakes::HttpServer server;
  serve_all(server, 100ms);  // long enough for all ten to be waiting at once
  const SourceHosts hosts = SourceHosts::at(server.base_url());
  const auto client = make_scanner_client(5s);

  // Each source has its own result, so they are checked one at a time, each with an ASSERT before
  // its value is used.
  sources::SourceResults r = run(sources::fetch_sources(client, hosts));

  ASSERT_TRUE(r.binance_spot) << r.binance_spot.error().full();
  EXPECT_EQ(r.binance_spot->size(), 6u);
  ASSERT_TRUE(r.binance_futures);
  EXPECT_EQ(r.binance_futures->at(1).symbol, "1000PEPEUSDT");
  ASSERT_TRUE(r.binance_alpha);
  EXPECT_EQ(r.binance_alpha->data.size(), 2u);
  ASSERT_TRUE(r.gate_pairs);
  EXPECT_EQ(r.gate_pairs->size(), 3u);
  ASSERT_TRUE(r.gate_tickers);
  EXPECT_EQ(r.gate_tickers->size(), 3u);
  ASSERT_TRUE(r.gate_currencies);
  EXPECT_EQ(r.gate_currencies->size(), 2u);
  ASSERT_TRUE(r.mexc_symbols);
  EXPECT_EQ(r.mexc_symbols->symbols.size(), 3u);
  ASSERT_TRUE(r.mexc_tickers);
  EXPECT_EQ(r.mexc_tickers->size(), 2u);
  ASSERT_TRUE(r.bybit);
  EXPECT_EQ(r.bybit->result.list.size(), 1u);
  ASSERT_TRUE(r.okx);
  EXPECT_EQ(r.okx->data.size(), 2u);

  // Requests sent together arrive in no fixed order, so the targets are gathered and searched
  // instead of being compared by position.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 10u);
  std::vector<std::string> targets;
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), "tolvane");
    EXPECT_TRUE(request.body.empty());
    targets.push_back(request.target);
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/v5/market/tickers?category=spot"), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/v4/spot/currencies"), targets.end());
  // The peak can reach ten only if no request waits for another's reply. Fetching in sequence
  // would give 1 here while all the checks above still passed.
  EXPECT_EQ(server.max_in_flight(), 10u) << "the ten requests run together";
}

// What a failing source's line in sources_failed reads.
TEST(ScannerSourcesNet, FailureLines) {
  fakes::HttpServer server;
  serve_all(server);
  server.route("GET", path_of(SourceId::GateTickers), Reply::text("busy", 503));
  server.route("GET", path_of(SourceId::BinanceAlpha), Reply::status_only(404));
  server.route("GET", path_of(SourceId::Bybit), Reply::json("[]"));
  server.route("GET", path_of(SourceId::Okx), Reply::json(R"({"data":[]} trailing)"));
  server.route("GET", path_of(SourceId::MexcSymbols), Reply::dropped());
  server.route("GET", path_of(SourceId::MexcTickers), Reply::json("[]").after(2s));  // hangs past the time-out
  // White space after the JSON value is allowed, so this counts as a success with an empty list.
  // The OKX body above has other text after its value and must fail.
  server.route("GET", path_of(SourceId::BinanceSpot), Reply::json("[] \r\n\t "));
  const std::string base = server.base_url();
  // 300 ms is well below the 2 s of the MEXC ticker reply, which makes that request time out
  // without slowing the test much.
  const auto client = make_scanner_client(300ms);

  // Has to exist before the fetch and the notes below, so that no warning from either is missed.
  platform::log::Capture capture;
  sources::SourceResults r = run(sources::fetch_sources(client, SourceHosts::at(base)));
  std::vector<std::string> lines;
  // Generic because each source decodes to a type of its own. A success is passed on as nullopt
  // and adds no line.
  const auto note = [&](SourceId id, const auto& result) {
    sources::note_source_failure(lines, sources::display_name(id),
                                 result ? std::nullopt : std::optional<platform::rt::Error>(result.error()));
  };
  // The order of these calls fixes the order of the lines, whichever request ended first.
  note(SourceId::BinanceSpot, r.binance_spot);
  note(SourceId::BinanceFutures, r.binance_futures);
  note(SourceId::BinanceAlpha, r.binance_alpha);
  note(SourceId::GatePairs, r.gate_pairs);
  note(SourceId::GateTickers, r.gate_tickers);
  note(SourceId::GateCurrencies, r.gate_currencies);
  note(SourceId::MexcSymbols, r.mexc_symbols);
  note(SourceId::MexcTickers, r.mexc_tickers);
  note(SourceId::Bybit, r.bybit);
  note(SourceId::Okx, r.okx);

  ASSERT_TRUE(r.binance_spot);
  EXPECT_TRUE(r.binance_spot->empty());
  // Ten notes, six failures: two HTTP statuses, a dropped connection, a time-out and two bodies
  // that don't decode.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Binance Alpha: HTTP status client error (404 Not Found) for url (" + base +
                          "/bapi/defi/v1/public/wallet-direct/buw/wallet/cex/alpha/all/token/list)");
  EXPECT_EQ(lines[1], "Gate tickers: HTTP status server error (503 Service Unavailable) for url (" + base +
                          "/api/v4/spot/tickers)");
  // Only the start is compared, as the reason for a dropped connection that follows it isn't fixed
  // here.
  EXPECT_TRUE(lines[2].starts_with("MEXC symbols: error sending request for url (" + base + "/api/v3/exchangeInfo): "))
      << lines[2];
  EXPECT_TRUE(lines[3].starts_with("MEXC tickers: error sending request for url (" + base + "/api/v3/ticker/24hr): "))
      << lines[3];
  EXPECT_TRUE(lines[3].ends_with(": operation timed out")) << lines[3];
  // An empty array is valid JSON, so the message names the expected shape and what was found. The
  // OKX body isn't valid as a whole and gets the other wording.
  EXPECT_EQ(lines[4], "Bybit: error decoding response body: expected struct BybitResp, found an array");
  EXPECT_EQ(lines[5],
            "OKX: error decoding response body: invalid JSON: the structure is broken or text follows the value");

  EXPECT_TRUE(capture.contains(
      platform::log::Level::Warn,
      "scanner: Bybit failed: error decoding response body: expected struct BybitResp, found an array"));
  std::size_t warnings = 0;
  for (const auto& record : capture.records()) {
    // Filtering by target keeps warnings from other parts, such as the HTTP client, out of the
    // count.
    if (record.target == "tolvane_core::scanner::sources" && record.level == platform::log::Level::Warn) ++warnings;
  }
  EXPECT_EQ(warnings, 6u);
}

TEST(ScannerSourcesNet, BodyBrokenOffAfterTheStatusIsADecodingFailure) {
  fakes::HttpServer server;
  Reply slow_body = Reply::json(R"([{"symbol":"BTCUSDT"}])");
  // Only the body is held back, so the status arrives in time. That moves the same time-out from
  // "error sending request", as for the MEXC tickers in FailureLines, to a decoding error.
  slow_body.body_delay = 2s;
  server.route("GET", "/api/v3/ticker/price", slow_body);
  const auto client = make_scanner_client(300ms);
  auto r = run(get_json<std::vector<BinancePrice>>(client, server.url("/api/v3/ticker/price")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("error decoding response body: ")) << r.error().full();
  EXPECT_TRUE(r.error().full().ends_with("operation timed out")) << r.error().full();
}

TEST(ScannerSourcesNet, BodyOverTheCapIsADecodingFailure) {
  fakes::HttpServer server;
  // 4,096 spaces between brackets are a valid empty array of 4,098 bytes, so nothing but the cap
  // of 1,024 can make this fail.
  server.route("GET", "/api/v3/ticker/price", Reply::json("[" + std::string(4096, ' ') + "]"));
  const platform::net::HttpClient client(make_scanner_client(5s).options().with_max_body_bytes(1024));
  auto r = run(get_json<std::vector<BinancePrice>>(client, server.url("/api/v3/ticker/price")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("error decoding response body: ")) << r.error().full();
  EXPECT_TRUE(r.error().full().ends_with("response body is larger than the limit of 1024 bytes")) << r.error().full();
}

TEST(ScannerSourcesNet, InvalidAddressIsNeverSent) {
  const auto client = make_scanner_client(1s);
  // The bad address has to come back as an error value; an exception would be rethrown by run and
  // end the test. The wording is left open.
  auto r = run(get_json<OkxResp>(client, "not a url"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().full().empty());
}

// ---- daily candles -----------------------------------------------------------

std::string klines_body(std::size_t count, std::string first_open = "1733011200000") {
  // Builds candles one day, 86,400,000 ms, apart. The first open time is inserted as raw JSON
  // text, which lets a caller put a fraction or a quoted string there.
  std::string body = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ",";
    body += "[" + (i == 0 ? first_open : std::to_string(1733011200000 + i * 86'400'000)) +
            R"(,"0.01","0.013","0.009","0.012","5000",1733097599999,"60000"])";
  }
  return body + "]";
}

TEST(ScannerSourcesNet, ListingDateLookups) {
  fakes::HttpServer server;
  const std::map<std::string, Reply> replies = {
      {"YOUNGUSDT", Reply::json(klines_body(59))},
      {"OLDUSDT", Reply::json(klines_body(60))},
      {"EMPTYUSDT", Reply::json("[]")},
      {"FRACTIONUSDT", Reply::json(klines_body(3, "1733011200000.5"))},
      {"TEXTUSDT", Reply::json(klines_body(3, "\"1733011200000\""))},
      {"REFUSEDUSDT", Reply::json(R"({"code":-1121,"msg":"Invalid symbol."})", 400)},
      {"NOTALISTUSDT", Reply::json(R"({"code":0})")},
  };
  server.route_handler(
      "GET", "/api/v3/klines",
      [&](const fakes::RecordedRequest& request) {
        auto it = replies.find(request.param("symbol").value_or(""));
        // A symbol missing from the table gets a 404, so a wrongly built query shows up as a
        // failed lookup.
        return it == replies.end() ? Reply::status_only(404) : it->second;
      });
  const SourceHosts hosts = SourceHosts::at(server.base_url());
  const auto client = make_scanner_client(5s);
  const std::pair<const char*, DateLookup> cases[] = {
      {"YOUNGUSDT", DateLookup::listed(1733011200)}, {"OLDUSDT", DateLookup::old()},
      {"EMPTYUSDT", DateLookup::failed()},          {"FRACTIONUSDT", DateLookup::failed()},
      {"TEXTUSDT", DateLookup::failed()},           {"REFUSEDUSDT", DateLookup::failed()},
      {"NOTALISTUSDT", DateLookup::failed()},
  };
  platform::log::Capture capture;
  for (const auto& [symbol, expected] : cases) {
    EXPECT_EQ(run(lookup_mexc_listing_date(client, hosts, symbol)), expected) << symbol;
  }
  EXPECT_TRUE(capture.records().empty()) << "lookups report nothing";
  // Each lookup above finishes before the next starts, so the first recorded request is the one
  // for YOUNGUSDT.
  auto first = server.requests().at(0);
  EXPECT_EQ(first.target, "/api/v3/klines?symbol=YOUNGUSDT&interval=1d&limit=60");
  EXPECT_EQ(first.header("User-Agent"), "tolvane");
}

TEST(ScannerSourcesNet, AtMostFiveLookupsInFlightEachReportedOnce) {
  fakes::HttpServer server;
  server.route_prefix("GET", "/api/v3/klines", Reply::json(klines_body(2)).after(30ms));
  const SourceHosts hosts = SourceHosts::at(server.base_url());
  const auto client = make_scanner_client(5s);
  std::vector<std::string> symbols;
  // Thirteen is more than twice the limit of five, so places that become free must be used again.
  for (int i = 0; i < 13; ++i) symbols.push_back("S" + std::to_string(i) + "USDT");

  std::vector<std::string> done;
  bool overlapped = false;
  std::atomic<int> inside{0};
  run(lookup_mexc_listing_dates(client, hosts, symbols, [&](const std::string& symbol, DateLookup lookup) {
    // fetch_add returns the count before adding, so anything but 0 means that another callback is
    // still running. The short sleep below widens the window in which an overlap on the two
    // threads would be noticed.
    if (inside.fetch_add(1) != 0) overlapped = true;
    EXPECT_EQ(lookup, DateLookup::listed(1733011200));
    // A plain vector without a lock, which is sound only because callbacks must not overlap, the
    // very rule tested here.
    done.push_back(symbol);
    std::this_thread::sleep_for(1ms);
    inside.fetch_sub(1);
  }));

  EXPECT_FALSE(overlapped);
  std::sort(done.begin(), done.end());
  std::sort(symbols.begin(), symbols.end());
  // Lookups may finish in any order. Once both lists are sorted, equality shows that no symbol is
  // missing or reported twice.
  EXPECT_EQ(done, symbols);
  // Equality checks both sides: the limit isn't exceeded, and the lookups do make full use of it.
  EXPECT_EQ(server.max_in_flight(), MEXC_LOOKUP_PARALLEL);
  EXPECT_EQ(server.request_count(), 13u);
}

}  // namespace
}  // namespace tolvane_core::scanner
