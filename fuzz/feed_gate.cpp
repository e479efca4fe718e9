// One venue's text frames (NUL between frames) through its parser.
#include "core/feeds/gate.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::fuzz_text_feed<tolvane_core::feeds::gate::GateFeed>(data, size);
  return 0;
}
