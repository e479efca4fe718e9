// The scanner task. Kept apart from the published values so that the window
// and the assistant server, which only read snapshots, need no more of Asio
// than its awaitable type.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace platform::rt {
template <class T>
class WatchSender;
}

namespace tolvane_core::scanner {

struct ScanSnapshot;

// The scan cycle's periods. Production uses the defaults; tests shorten them.
struct ScannerTiming {
  // A full scan: the ten sources, MEXC dates, a rebuild with events.
  std::chrono::steady_clock::duration scan_interval = std::chrono::seconds(300);
  // A rebuild from the data held, with no request and no events, so ages
  // advance between scans.
  std::chrono::steady_clock::duration refresh_interval = std::chrono::seconds(60);

  bool operator==(const ScannerTiming&) const = default;
};

// Where the scanner reads from and writes to; the defaults are the
// exchanges (or the addresses the environment names) and the data folder.
struct ScannerSetup {
  ScannerTiming timing{};
  // Every source at this one origin ("http://127.0.0.1:PORT"); empty: the
  // exchanges' hosts.
  std::string sources_origin{};
  // The MEXC listing-date cache; absent: the data folder's file.
  std::optional<std::filesystem::path> mexc_dates_file{};
};

// The progress status is published after every this many MEXC lookups.
inline constexpr std::size_t MEXC_PROGRESS_STEP = 25;

inline constexpr std::string_view SCANNING_STATUS = "Scanning Gate, MEXC, Binance, Bybit and OKX\u2026";
inline constexpr std::string_view WAITING_STATUS = "Waiting for Binance's symbol list; retrying next scan";

// The scanner: scans at once and then every scan interval, rebuilds every
// refresh interval once Binance's spot list has been read, publishes after
// every scan, rebuild and progress step, and ends once, after a pass, no
// receiver of `scan_tx` is left. Spawn it detached; nothing awaits it.
boost::asio::awaitable<void> run_scanner(platform::rt::WatchSender<ScanSnapshot> scan_tx);
boost::asio::awaitable<void> run_scanner(platform::rt::WatchSender<ScanSnapshot> scan_tx, ScannerSetup setup);

}  // namespace tolvane_core::scanner
