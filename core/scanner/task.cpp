#include "core/scanner/task.hpp"

#include <functional>
#include <random>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/scanner/index.hpp"
#include "core/scanner/listing_dates.hpp"
#include "core/scanner/results.hpp"
#include "core/scanner/sources.hpp"
#include "core/scanner/state.hpp"
#include "platform/rt/interval.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::scanner {

namespace {

using platform::rt::Interval;
using platform::rt::MissedTick;

// When both ticks are due, either may go first, with equal chance, so that
// neither can starve the other.
bool coin_toss() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(generator);
}

}  // namespace

boost::asio::awaitable<void> Scanner::scan() {
  set_status(std::string(SCANNING_STATUS));

  sources::SourceResults results = co_await sources::fetch_sources(client, hosts);
  // Replaced also when empty: a clean scan clears the previous one's lines.
  snapshot.sources_failed = index_sources(*this, std::move(results));

  if (spot_bases.empty()) {
    // Without Binance's list every token would look new: wait for a scan
    // that reads it. The rows published before stay.
    set_status(std::string(WAITING_STATUS));
    co_return;
  }

  std::vector<std::string> symbols = mexc_symbols_to_date(mexc_symbols, spot_bases, mexc_dates);
  if (!symbols.empty()) {
    const std::size_t total = symbols.size();
    std::size_t done = 0;
    std::function<void(const std::string&, DateLookup)> on_done = [this, &done, total](const std::string& symbol,
                                                                                       DateLookup lookup) {
      ++done;
      // A failed lookup stores nothing, so the symbol is asked about again
      // next scan.
      if (std::optional<std::optional<std::int64_t>> entry = cache_entry(lookup)) {
        mexc_dates.insert_or_assign(symbol, *entry);
      }
      if (done % MEXC_PROGRESS_STEP == 0) set_status(fmt::format("Finding MEXC listing dates: {}/{}", done, total));
    };
    auto lookups = lookup_mexc_listing_dates(client, hosts, std::move(symbols), std::move(on_done));
    co_await std::move(lookups);
    if (mexc_dates_file) {
      save_mexc_listing_dates(*mexc_dates_file, mexc_dates);
    } else {
      save_mexc_listing_dates(mexc_dates);
    }
  }

  const std::int64_t finished = unix_seconds(std::chrono::system_clock::now());
  snapshot.last_scan = platform::text::format_local_time(finished, "%H:%M:%S");
  snapshot.status.reset();
  apply_scan(true);
}

boost::asio::awaitable<void> run_scanner(platform::rt::WatchSender<ScanSnapshot> scan_tx) {
  return run_scanner(std::move(scan_tx), ScannerSetup{});
}

boost::asio::awaitable<void> run_scanner(platform::rt::WatchSender<ScanSnapshot> scan_tx, ScannerSetup setup) {
  // Owned by this frame alone for the task's life; nothing else refers to it.
  auto scanner = std::make_unique<Scanner>();
  scanner->client = make_scanner_client();
  if (!setup.sources_origin.empty()) scanner->hosts = sources::SourceHosts::at(setup.sources_origin);
  scanner->mexc_dates_file = setup.mexc_dates_file;
  scanner->mexc_dates = setup.mexc_dates_file ? load_mexc_listing_dates(*setup.mexc_dates_file)
                                              : load_mexc_listing_dates();
  scanner->scan_tx = std::move(scan_tx);

  const auto executor = co_await boost::asio::this_coro::executor;
  // A late scan postpones the next one a full period rather than bunching
  // scans; late refreshes are dropped and the grid kept.
  Interval scans(executor, setup.timing.scan_interval, MissedTick::Delay);
  Interval refreshes(executor, setup.timing.refresh_interval, MissedTick::Skip);

  for (;;) {
    // Wait on whichever tick falls due first; the other cannot be due any
    // sooner, so nothing needs racing or cancelling.
    const auto now = Interval::clock::now();
    const auto scan_due = scans.deadline();
    const auto refresh_due = refreshes.deadline();
    const bool both_due = (scan_due <= now && refresh_due <= now) || scan_due == refresh_due;
    const bool take_scan = both_due ? coin_toss() : scan_due < refresh_due;

    if (take_scan) {
      co_await scans.tick();
      co_await scanner->scan();
    } else {
      co_await refreshes.tick();
      scanner->apply_scan(false);
    }
    // Counted only here: a scan under way when the last reader goes is
    // finished first, cache file included.
    if (scanner->scan_tx.receiver_count() == 0) co_return;
  }
}

}  // namespace tolvane_core::scanner
