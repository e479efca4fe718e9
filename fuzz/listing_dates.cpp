// The cache of MEXC listing dates as found on disk: whatever reads, written
// back, reads as the same dates.
#include "core/scanner/listing_dates.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace scanner = tolvane_core::scanner;
  auto dates = scanner::parse_mexc_listing_dates(fuzz::text_of(data, size));
  if (!dates) return 0;
  const std::string written = scanner::mexc_listing_dates_json(*dates);
  auto reread = scanner::parse_mexc_listing_dates(written);
  FUZZ_CHECK(reread.has_value(), "our own bytes do not read: %s", written.c_str());
  FUZZ_CHECK(*reread == *dates, "the dates changed on the way through the file: %s", written.c_str());
  return 0;
}
