// The Solana transaction wire format, as far as the trading desk needs it: a
// transaction the aggregator built is decoded, checked, signed with the wallet
// key alone and encoded again.
//
// A transaction is a compact-length list of 64-byte signatures followed by
// its message. A message is either legacy (it starts with the header) or
// versioned (its first byte has the top bit set and carries the version; only
// version 0 exists): header (required signatures, read-only signed, read-only
// unsigned), compact list of 32-byte account keys, 32-byte recent blockhash,
// compact list of instructions (program index, compact list of account
// indexes, compact list of data bytes), and for version 0 a compact list of
// address-table lookups (table key, writable indexes, read-only indexes).
//
// Decoding keeps every field, so encoding a decoded transaction gives back the
// same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "platform/rt/error.hpp"

namespace tolvane_core::trade {

using platform::crypto::Bytes;
using platform::crypto::ByteView;
using platform::crypto::Keypair;
using platform::crypto::PublicKey;
using platform::crypto::Signature;
using Blockhash = std::array<std::uint8_t, 32>;

struct MessageHeader {
  std::uint8_t num_required_signatures = 0;
  std::uint8_t num_readonly_signed_accounts = 0;
  std::uint8_t num_readonly_unsigned_accounts = 0;

  bool operator==(const MessageHeader&) const = default;
};

struct CompiledInstruction {
  std::uint8_t program_id_index = 0;
  std::vector<std::uint8_t> accounts;  // indexes into the message's accounts
  Bytes data;

  bool operator==(const CompiledInstruction&) const = default;
};

// Accounts a version-0 message loads from an on-chain address table, by
// their indexes in that table.
struct MessageAddressTableLookup {
  PublicKey account_key{};
  std::vector<std::uint8_t> writable_indexes;
  std::vector<std::uint8_t> readonly_indexes;

  bool operator==(const MessageAddressTableLookup&) const = default;
};

enum class MessageVersion : std::uint8_t { Legacy, V0 };

struct Message {
  MessageVersion version = MessageVersion::Legacy;
  MessageHeader header;
  std::vector<PublicKey> account_keys;
  Blockhash recent_blockhash{};
  std::vector<CompiledInstruction> instructions;
  std::vector<MessageAddressTableLookup> address_table_lookups;  // version 0 only

  bool operator==(const Message&) const = default;
};

struct VersionedTransaction {
  std::vector<Signature> signatures;
  Message message;

  bool operator==(const VersionedTransaction&) const = default;
};

// ---- compact-u16 lengths ---------------------------------------------------

// One to three bytes, seven bits each, low bits first; the top bit says
// another byte follows.
void write_compact_u16(std::uint16_t value, Bytes& out);
// Reads at `offset` and moves it past the length. Refuses a length that ends
// early, runs past 16 bits, or is not written in its shortest form.
platform::rt::Result<std::uint16_t> read_compact_u16(ByteView bytes, std::size_t& offset);

// ---- messages and transactions ---------------------------------------------

// The bytes that are signed. Fails when a list is longer than a compact
// length can say, or a legacy message carries address-table lookups.
platform::rt::Result<Bytes> serialize_message(const Message& message);
// Exactly one message: bytes left after it are an error.
platform::rt::Result<Message> deserialize_message(ByteView bytes);

// Exactly one transaction: bytes left after it are an error. Errors name
// what was wrong ("invalid message version", "transaction ends early", ...).
platform::rt::Result<VersionedTransaction> decode_transaction(ByteView bytes);
// The same from Base64 text (standard alphabet, padded).
platform::rt::Result<VersionedTransaction> decode_transaction_base64(std::string_view text);

platform::rt::Result<Bytes> encode_transaction(const VersionedTransaction& transaction);
platform::rt::Result<std::string> encode_transaction_base64(const VersionedTransaction& transaction);

// Whether `signer` may sign `message` alone: the message asks for exactly one
// signature, that signer is its first account (so it also pays the fee, and
// must be writable), and its header and indexes hold together. The error is
// the signer's text that the caller puts after "signing: ".
platform::rt::Result<void> check_sole_signer(const Message& message, const PublicKey& signer);

// A new transaction of `message` carrying only the wallet's signature over
// the message bytes; check_sole_signer's errors refuse it.
platform::rt::Result<VersionedTransaction> sign_transaction(const Message& message, const Keypair& keypair);

}  // namespace tolvane_core::trade
