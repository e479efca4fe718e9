// A media library item file: whatever reads, written back, reads as the
// same item and the same bytes.
#include "fuzz/fuzz.hpp"
#include "omnera/library/item.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace library = omnera::library::mcp;
  auto item = library::parse_item(fuzz::text_of(data, size));
  if (!item) return 0;
  auto written = library::item_file_text(*item);
  if (!written) return 0;  // a file path that is not UTF-8
  auto reread = library::parse_item(*written);
  FUZZ_CHECK(reread.has_value(), "our own bytes do not read: %s", written->c_str());
  FUZZ_CHECK(*reread == *item, "the item changed on the way through its file: %s", written->c_str());
  auto again = library::item_file_text(*reread);
  FUZZ_CHECK(again && *again == *written, "the bytes changed on a second write");
  return 0;
}
