// MEXC's symbol records carry no listing time, so the scanner learns one from
// each symbol's daily candles: fewer than 60 means it has traded fewer than 60
// days and its first candle opened on its listing day; 60 means it is old. The
// answers are final, so they are kept in the scanner and in
// mexc_listing_dates.json in the data folder, and each symbol is asked about
// once, ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/scanner/records.hpp"
#include "core/scanner/sources.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/error.hpp"

namespace tolvane_core::scanner {

// Candles asked for, and the count from which a symbol is old.
inline constexpr std::size_t MEXC_KLINES_LIMIT = 60;
// Lookups in flight at once.
inline constexpr std::size_t MEXC_LOOKUP_PARALLEL = 5;

inline constexpr std::string_view MEXC_LISTING_DATES_FILE = "mexc_listing_dates.json";

// The outcome of one lookup.
struct DateLookup {
  enum class Kind : std::uint8_t {
    Listed,  // fewer than 60 candles: `listed_at` is the first one's open time
    Old,     // 60 or more candles
    Failed,  // the request failed, or the reply held no usable first open time
  };
  Kind kind = Kind::Failed;
  std::int64_t listed_at = 0;  // unix seconds; Listed only

  static DateLookup listed(std::int64_t unix_seconds) { return {Kind::Listed, unix_seconds}; }
  static DateLookup old() { return {Kind::Old, 0}; }
  static DateLookup failed() { return {Kind::Failed, 0}; }

  bool operator==(const DateLookup&) const = default;
};

// What the cache stores for an outcome: the time, none (old), or nothing at
// all for a failure.
std::optional<std::optional<std::int64_t>> cache_entry(const DateLookup& lookup);

// The symbols of `mexc_symbols` (in its order) to look up in this scan: base
// not on Binance spot, not excluded, not in the cache yet. No cap.
std::vector<std::string> mexc_symbols_to_date(const std::vector<MexcSymbol>& mexc_symbols, const TextSet& spot_bases,
                                              const MexcDates& mexc_dates);

// "{mexc}/api/v3/klines?symbol={symbol}&interval=1d&limit=60", the symbol as
// MEXC spells it.
std::string mexc_klines_url(const sources::SourceHosts& hosts, std::string_view symbol);

// The outcome a candle reply gives. The open time is checked before the
// count, so 60 candles with an unusable first open time are Failed, not Old.
DateLookup date_from_klines(const std::vector<KlineOpen>& candles);

// One lookup through the scanner's client. Reports nothing: a failure only
// means the symbol is asked about again next scan.
boost::asio::awaitable<DateLookup> lookup_mexc_listing_date(const platform::net::HttpClient& client,
                                                            const sources::SourceHosts& hosts, std::string symbol);

// Looks every symbol up with at most MEXC_LOOKUP_PARALLEL in flight, the next
// symbol in list order starting as each one finishes. `on_done` sees each
// outcome as it finishes, one call at a time (never two at once, whatever
// thread the runtime resumes on).
boost::asio::awaitable<void> lookup_mexc_listing_dates(
    const platform::net::HttpClient& client, const sources::SourceHosts& hosts, std::vector<std::string> symbols,
    std::function<void(const std::string& symbol, DateLookup lookup)> on_done);

// The file's object: member name a MEXC symbol, value an integer (unix
// seconds) or null (old). A name given twice: the later member wins. Any
// other value, or anything but one object, makes the whole file unreadable.
platform::rt::Result<MexcDates> parse_mexc_listing_dates(std::string_view text);
// Compact, members sorted by symbol.
std::string mexc_listing_dates_json(const MexcDates& dates);

// The data folder's mexc_listing_dates.json.
platform::rt::Result<std::filesystem::path> mexc_listing_dates_path();

// The cache as the file holds it. A missing file is an empty cache, silently;
// one that cannot be read or decoded is an empty cache too (it only costs
// lookups), with one warning so a broken file does not go unnoticed.
MexcDates load_mexc_listing_dates(const std::filesystem::path& file);
MexcDates load_mexc_listing_dates();

// Writes the whole cache, creating the folder first. The file is shared with
// the other process (window or assistant server), so it is replaced in one
// step, never rewritten in place. A failure is logged as "scanner: could not
// save MEXC listing dates: {}" and otherwise ignored.
void save_mexc_listing_dates(const std::filesystem::path& file, const MexcDates& dates);
void save_mexc_listing_dates(const MexcDates& dates);

}  // namespace tolvane_core::scanner
