// One venue's text frames (NUL between frames) through its parser.
#include "core/feeds/binance.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::fuzz_text_feed<tolvane_core::feeds::binance::BinanceFeed>(data, size);
  return 0;
}
