// trade.toml as a user may write it: whatever the file holds, the limits the
// program trades under stay within the hard limits and are numbers.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "core/trade/config.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = tolvane_core::trade::config;
  // The loader takes a path, so the input goes into an anonymous in-memory file that vanishes once
  // its last descriptor is closed.
  const int fd = ::memfd_create("trade.toml", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "no memory file");
  FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size), "short write");
  config::TradeConfigSources sources;
  // Opening this path makes a new file description at offset 0, so the position the write left at
  // the end needs no rewind. The descriptor has to stay open until the load returns.
  sources.path = "/proc/self/fd/" + std::to_string(fd);
  sources.home = "/home/fuzz";
  const config::LoadedTradeConfig loaded = config::load_trade_config(sources, config::TradeConfig::defaults());
  ::close(fd);
  const config::TradeConfig& c = loaded.config;
  // Comparisons with NaN are false, so `>= 0` also catches a limit that is not a number.
  FUZZ_CHECK(c.max_trade_sol >= 0 && c.max_trade_sol <= config::HARD_MAX_TRADE_SOL, "max_trade_sol %g",
             c.max_trade_sol);
  FUZZ_CHECK(c.max_daily_sol >= 0 && c.max_daily_sol <= config::HARD_MAX_DAILY_SOL, "max_daily_sol %g",
             c.max_daily_sol);
  FUZZ_CHECK(c.max_slippage_bps <= config::HARD_MAX_SLIPPAGE_BPS, "max_slippage_bps %u", unsigned{c.max_slippage_bps});
  FUZZ_CHECK(c.max_priority_fee_lamports <= config::HARD_MAX_PRIORITY_FEE_LAMPORTS, "max_priority_fee_lamports %llu",
             static_cast<unsigned long long>(c.max_priority_fee_lamports));
  return 0;
}
