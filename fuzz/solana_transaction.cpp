// A Solana transaction as the aggregator sends it: whatever decodes encodes
// again to the very same bytes, and the signer check takes any message.
#include <span>

#include "core/trade/solana.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace trade = tolvane_core::trade;
  const trade::ByteView bytes(data, size);
  auto decoded = trade::decode_transaction(bytes);
  if (decoded) {
    auto encoded = trade::encode_transaction(*decoded);
    FUZZ_CHECK(encoded.has_value(), "a decoded transaction does not encode: %s", encoded.error().full().c_str());
    FUZZ_CHECK(encoded->size() == size && std::equal(encoded->begin(), encoded->end(), data),
               "%zu bytes encode to %zu other bytes", size, encoded->size());
    auto message = trade::serialize_message(decoded->message);
    FUZZ_CHECK(message.has_value(), "a decoded message does not serialize");
    auto again = trade::deserialize_message(*message);
    FUZZ_CHECK(again.has_value() && *again == decoded->message, "the message does not read back");
    if (!decoded->message.account_keys.empty()) {
      (void)trade::check_sole_signer(decoded->message, decoded->message.account_keys.front());
    }
  }
  // The same bytes as the Base64 text the aggregator's reply carries.
  auto text = fuzz::text_of(data, size);
  if (auto from_text = trade::decode_transaction_base64(text)) {
    auto again = trade::encode_transaction_base64(*from_text);
    FUZZ_CHECK(again.has_value(), "a decoded transaction does not encode");
    auto reread = trade::decode_transaction_base64(*again);
    FUZZ_CHECK(reread.has_value() && *reread == *from_text, "the Base64 form does not read back");
  }
  return 0;
}
