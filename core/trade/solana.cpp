#include "core/trade/solana.hpp"

namespace tolvane_core::trade {

using platform::rt::fail;
using platform::rt::Result;

void write_compact_u16(std::uint16_t, Bytes&) {}
Result<std::uint16_t> read_compact_u16(ByteView, std::size_t&) { return fail("not built yet"); }
Result<Bytes> serialize_message(const Message&) { return fail("not built yet"); }
Result<Message> deserialize_message(ByteView) { return fail("not built yet"); }
Result<VersionedTransaction> decode_transaction(ByteView) { return fail("not built yet"); }
Result<VersionedTransaction> decode_transaction_base64(std::string_view) { return fail("not built yet"); }
Result<Bytes> encode_transaction(const VersionedTransaction&) { return fail("not built yet"); }
Result<std::string> encode_transaction_base64(const VersionedTransaction&) { return fail("not built yet"); }
Result<void> check_sole_signer(const Message&, const PublicKey&) { return fail("not built yet"); }
Result<VersionedTransaction> sign_transaction(const Message&, const Keypair&) { return fail("not built yet"); }

}  // namespace tolvane_core::trade
