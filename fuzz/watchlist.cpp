// watchlist.json as a user may edit it by hand: whatever reads, written back
// in the program's own format, reads as the same list.
#include "core/watchlist.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace market = tolvane_core::market;
  auto assets = market::parse_watchlist(fuzz::text_of(data, size));
  if (!assets) return 0;
  const std::string written = market::watchlist_json(*assets);
  auto reread = market::parse_watchlist(written);
  FUZZ_CHECK(reread.has_value(), "our own bytes do not read: %s", written.c_str());
  FUZZ_CHECK(*reread == *assets, "the list changed on the way through the file: %s", written.c_str());
  FUZZ_CHECK(market::watchlist_json(*reread) == written, "the bytes changed on a second save");
  // Each symbol as the add form would take it: a refusal or a ticker.
  for (const auto& asset : *assets) {
    if (auto symbol = market::normalize_symbol(asset.symbol)) {
      FUZZ_CHECK(!symbol->empty() && symbol->size() <= 15, "a symbol of %zu bytes", symbol->size());
    }
  }
  return 0;
}
