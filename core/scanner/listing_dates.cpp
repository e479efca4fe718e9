/*
 * Chooses the MEXC symbols that still need a date, fetches their daily candles through a small
 * pool of coroutines and reduces each reply to a listed, old or failed outcome. The second half
 * turns a MexcDates map into JSON text and back, and loads and saves it as a file. The two halves
 * meet outside these functions: lookup_mexc_listing_dates hands outcomes to on_done and does not
 * touch a map, while cache_entry gives the value to store for one. Load and save failures end as
 * log warnings, so callers get an empty map or nothing back.
 */
#include "core/scanner/listing_dates.hpp"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/trade/config.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"

namespace tolvane_core::scanner {

namespace json = platform::json;
namespace stdfs = std::filesystem;
using platform::rt::Error;
using platform::rt::fail;
using platform::rt::Result;

namespace {

constexpr std::string_view LOG_TARGET = "tolvane_core::scanner";

}  // namespace

// The outer optional says whether there is anything to store, the inner one whether it is a date.
// Listed at 1700000000 fills both, Old fills the outer around an empty inner, and Failed leaves
// the outer empty. Storing a failure as an empty inner would mark the symbol old, and
// mexc_symbols_to_date would then skip it.
std::optional<std::optional<std::int64_t>> cache_entry(const DateLookup& lookup) {
  switch (lookup.kind) {
    case DateLookup::Kind::Listed: return std::optional<std::int64_t>(lookup.listed_at);
    // The type is spelled out because a bare std::nullopt would empty the outer optional, which is
    // the answer for a failure.
    case DateLookup::Kind::Old: return std::optional<std::int64_t>();
    case DateLookup::Kind::Failed: break;
  }
  return std::nullopt;
}

std::vector<std::string> mexc_symbols_to_date(const std::vector<MexcSymbol>& mexc_symbols, const TextSet& spot_bases,
                                              const MexcDates& mexc_dates) {
  std::vector<std::string> out;
  for (const MexcSymbol& symbol : mexc_symbols) {
    if (spot_bases.contains(symbol.baseAsset)) continue;
    if (symbol.is_excluded()) continue;
    // Tests for the key, not for a date, so symbols stored as old are skipped as well. The cache
    // goes by the whole pair, the spot set above by the base alone.
    if (mexc_dates.contains(symbol.symbol)) continue;
    out.push_back(symbol.symbol);
  }
  return out;
}

std::string mexc_klines_url(const sources::SourceHosts& hosts, std::string_view symbol) {
  return fmt::format("{}/api/v3/klines?symbol={}&interval=1d&limit={}", hosts.mexc_api, symbol, MEXC_KLINES_LIMIT);
}

// The count can be trusted as an age only because mexc_klines_url asks for the same
// MEXC_KLINES_LIMIT. With a first open time of 1700000000000, 59 candles give Listed at 1700000000
// and 60 give Old. The front candle is taken as the earliest, so the reply's order matters.
DateLookup date_from_klines(const std::vector<KlineOpen>& candles) {
  if (candles.empty() || candles.front().empty || !candles.front().open_time_ms) return DateLookup::failed();
  if (candles.size() >= MEXC_KLINES_LIMIT) return DateLookup::old();
  // Integer division truncates toward zero, as whole seconds should.
  return DateLookup::listed(*candles.front().open_time_ms / 1000);
}

// `symbol` is taken by value so the coroutine keeps its own copy while suspended; `client` and
// `hosts` are references and must outlive it.
boost::asio::awaitable<DateLookup> lookup_mexc_listing_date(const platform::net::HttpClient& client,
                                                            const sources::SourceHosts& hosts, std::string symbol) {
  std::string url = mexc_klines_url(hosts, symbol);
  Result<std::vector<KlineOpen>> candles = co_await get_json<std::vector<KlineOpen>>(client, std::move(url));
  if (!candles) co_return DateLookup::failed();
  co_return date_from_klines(*candles);
}

namespace {

// State shared by the workers. `symbols` does not change once they start, so it is read without a
// lock; `next` hands out positions and `done_mutex` guards the calls to `on_done`.
struct LookupQueue {
  std::vector<std::string> symbols;
  std::atomic<std::size_t> next{0};
  std::mutex done_mutex;  // the runtime may resume two workers on two threads
  std::function<void(const std::string&, DateLookup)> on_done;
};

boost::asio::awaitable<void> lookup_worker(const platform::net::HttpClient& client, const sources::SourceHosts& hosts,
                                           LookupQueue& queue) {
  for (;;) {
    // fetch_add returns the value before the increment, so no two workers get the same index. The
    // counter runs past the end: two symbols and five workers leave it at 7.
    const std::size_t index = queue.next.fetch_add(1);
    if (index >= queue.symbols.size()) co_return;
    const std::string& symbol = queue.symbols[index];
    DateLookup lookup = co_await lookup_mexc_listing_date(client, hosts, symbol);
    // Taken after the co_await and released at the end of the pass, before the next one. A
    // std::mutex held across a suspension could be unlocked on another thread, which is undefined.
    std::lock_guard lock(queue.done_mutex);
    queue.on_done(symbol, lookup);
  }
}

}  // namespace

boost::asio::awaitable<void> lookup_mexc_listing_dates(
    const platform::net::HttpClient& client, const sources::SourceHosts& hosts, std::vector<std::string> symbols,
    std::function<void(const std::string& symbol, DateLookup lookup)> on_done) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The workers are written out by hand below, so changing the constant alone would not change
  // their number; this stops the build instead.
  static_assert(MEXC_LOOKUP_PARALLEL == 5, "one worker per lookup in flight");
  if (symbols.empty()) co_return;
  // Lives in this coroutine's frame. The workers hold references to it, which stay valid because
  // the co_await below waits for all five.
  LookupQueue queue{std::move(symbols), {}, {}, std::move(on_done)};
  // Five workers drawing from one queue: each finished lookup makes room for
  // the next symbol in list order, so at most five are ever in flight.
  auto workers = lookup_worker(client, hosts, queue) && lookup_worker(client, hosts, queue) &&
                 lookup_worker(client, hosts, queue) && lookup_worker(client, hosts, queue) &&
                 lookup_worker(client, hosts, queue);
  co_await std::move(workers);
}

// ---- the file --------------------------------------------------------------

Result<MexcDates> parse_mexc_listing_dates(std::string_view text) {
  json::Parser parser;
  auto root = parser.parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  auto object = root->object();
  if (!object) return std::unexpected(std::move(object.error()));
  MexcDates dates;
  dates.reserve(object->size());
  for (const json::Member member : *object) {
    std::optional<std::int64_t> value;
    if (!member.value.is_null()) {
      auto seconds = member.value.i64();
      if (!seconds) return fail(std::move(seconds.error()).context(fmt::format("\"{}\"", member.key)));
      value = *seconds;
    }
    // insert_or_assign lets a repeated name overwrite the earlier value; emplace would keep the
    // first.
    dates.insert_or_assign(std::string(member.key), value);
  }
  return dates;
}

std::string mexc_listing_dates_json(const MexcDates& dates) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [symbol, listed_at] : dates) {
    // An old symbol is written as null, not left out, since a missing member would read back as a
    // symbol not dated yet.
    if (listed_at) out[symbol] = *listed_at;
    else out[symbol] = nullptr;
  }
  return json::compact(out);
}

Result<stdfs::path> mexc_listing_dates_path() {
  auto dir = trade::config::data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / MEXC_LISTING_DATES_FILE;
}

MexcDates load_mexc_listing_dates(const stdfs::path& file) {
  std::error_code ec;
  // Only a definite absence is silent. If the check itself fails, `ec` is set and the read goes
  // ahead, so its failure is logged.
  if (!stdfs::exists(file, ec) && !ec) return {};
  auto text = platform::fs::read_file(file);
  if (!text) {
    platform::log::warn(LOG_TARGET, "scanner: ignoring MEXC listing dates: {}", text.error());
    return {};
  }
  auto dates = parse_mexc_listing_dates(*text);
  if (!dates) {
    platform::log::warn(LOG_TARGET, "scanner: ignoring MEXC listing dates in {}: {:#}", file.string(), dates.error());
    return {};
  }
  return std::move(*dates);
}

MexcDates load_mexc_listing_dates() {
  auto file = mexc_listing_dates_path();
  if (!file) {
    platform::log::warn(LOG_TARGET, "scanner: ignoring MEXC listing dates: {}", file.error());
    return {};
  }
  return load_mexc_listing_dates(*file);
}

void save_mexc_listing_dates(const stdfs::path& file, const MexcDates& dates) {
  auto saved = platform::fs::create_dirs(file.parent_path());
  // Runs only once the folder exists; `saved` carries the error of whichever step failed into the
  // one warning.
  if (saved) saved = platform::fs::write_file_atomic(file, mexc_listing_dates_json(dates));
  if (!saved) platform::log::warn(LOG_TARGET, "scanner: could not save MEXC listing dates: {}", saved.error());
}

void save_mexc_listing_dates(const MexcDates& dates) {
  auto file = mexc_listing_dates_path();
  if (!file) {
    platform::log::warn(LOG_TARGET, "scanner: could not save MEXC listing dates: {}", file.error());
    return;
  }
  save_mexc_listing_dates(*file, dates);
}

}  // namespace tolvane_core::scanner
