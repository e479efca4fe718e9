// MEXC's binary push frames through its parser; each input is one frame.
#include <span>

#include "core/feeds/mexc.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvane_core::feeds::mexc::MexcFeed feed;
  if (auto quote = feed.parse_binary(std::span<const std::uint8_t>(data, size))) {
    fuzz::check_quote_reaches_the_market(tolvane_core::feeds::Venue::Mexc, *quote);
  }
  // The text path of the same feed yields nothing, whatever it is given.
  FUZZ_CHECK(!feed.parse_text(fuzz::text_of(data, size)), "a quote from a MEXC text frame");
  return 0;
}
