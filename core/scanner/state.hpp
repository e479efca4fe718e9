// Everything the new-listings scanner knows between its passes. The scanner
// task owns the one Scanner outright; nothing else holds a reference to it,
// so nothing in it is locked. Readers elsewhere only ever see the copies of
// `snapshot` handed to `scan_tx`.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/engine.hpp"
#include "core/scanner/records.hpp"
#include "core/scanner/sources.hpp"
#include "core/scanner/types.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/watch.hpp"

namespace tolvane_core::scanner {

struct Scanner {
  // The one client of every scanner request, candles included, so connections
  // to the exchanges are reused from scan to scan. Never without its time-out:
  // one hung host must not stall this scan and every later one.
  platform::net::HttpClient client = make_scanner_client();
  // Where the sources are fetched from; the exchanges' hosts unless the
  // environment (or a test) points elsewhere.
  sources::SourceHosts hosts = sources::SourceHosts::from_environment();

  // The source indexes. Each is empty until its source first succeeds, then
  // replaced whole by every later success; a failing source keeps its last.
  TextSet spot_bases;
  TextSet futures_bases;
  TextMap<AlphaToken> alpha_tokens;     // by upper-cased symbol
  std::vector<GatePair> gate_pairs;     // USDT pairs, reply order
  TextMap<TickerStats> gate_tickers;    // by base
  TextMap<GateCurrency> gate_currencies;  // by currency
  std::vector<MexcSymbol> mexc_symbols;  // spot USDT symbols trading, reply order
  TextMap<TickerStats> mexc_tickers;
  TextMap<TickerStats> bybit_tickers;
  TextMap<TickerStats> okx_tickers;

  // Loaded once at start; only ever gains entries.
  MexcDates mexc_dates;
  // Where mexc_dates is saved: absent means the data folder's
  // mexc_listing_dates.json.
  std::optional<std::filesystem::path> mexc_dates_file;

  // The value last published, edited in place before each publication.
  ScanSnapshot snapshot;
  std::deque<LogEvent> event_ring;  // newest first, cut to 200 after a rebuild with events
  TextMap<NewListing> previous_rows;  // the last rebuild's rows, by symbol
  std::optional<TextSet> seen;        // absent until the first scan has been applied

  platform::rt::WatchSender<ScanSnapshot> scan_tx;

  // ---- passes (defined with the scan cycle and the results) ----

  // Stores the status and publishes a copy of the snapshot.
  void set_status(std::string status);
  // Rebuilds the rows from the indexes and publishes; with events, also
  // derives the scan's events. While spot_bases is empty it does nothing.
  void apply_scan(bool with_events);
  void apply_scan(bool with_events, std::chrono::system_clock::time_point now);
  // One full scan: fetch, index, date MEXC symbols, rebuild with events.
  boost::asio::awaitable<void> scan();
};

}  // namespace tolvane_core::scanner
