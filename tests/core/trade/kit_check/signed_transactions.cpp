// Prints, as JSON, transactions the trading desk signed and what they hold,
// for an independent Solana library to decode and verify
// (check.test.mjs). Each one goes the way of a swap: an unsigned
// transaction as the aggregator sends it (one empty signature slot), decoded
// from Base64, signed with the wallet key alone, encoded again.
//
// With the argument "decode" it goes the other way: it reads Base64
// transactions that library encoded, one a line, and prints for each what our
// decoder read in them, whether each signature verifies against its signer's
// key over our serialization of the message, and our encoding of it again.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/trade/solana.hpp"

namespace crypto = platform::crypto;
using namespace tolvane_core::trade;

namespace {

PublicKey key_of(std::uint8_t first) {
  PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i * 7);
  return key;
}

Message legacy_transfer(const PublicKey& payer) {
  Message message;
  message.header = {1, 0, 1};
  message.account_keys = {payer, key_of(0x31), PublicKey{}};
  message.recent_blockhash = key_of(0x42);
  message.instructions = {{2, {0, 1}, {2, 0, 0, 0, 0x40, 0x42, 0x0f, 0, 0, 0, 0, 0}}};
  return message;
}

Message v0_swap(const PublicKey& payer) {
  Message message;
  message.version = MessageVersion::V0;
  message.header = {1, 0, 2};
  message.account_keys = {payer, key_of(0x10), key_of(0x20), key_of(0x30)};
  message.recent_blockhash = key_of(0x55);
  message.instructions = {
      {2, {0, 1, 4, 5, 6}, Bytes(300, 0xa5)},
      {3, {}, {1, 2, 3}},
      {2, {7, 8, 0}, {}},
  };
  message.address_table_lookups = {
      {key_of(0x60), {1, 200}, {3}},
      {key_of(0x70), {}, {0, 255}},
  };
  return message;
}

std::string base58(ByteView bytes) { return crypto::base58_encode(bytes); }

nlohmann::json describe(const Message& message) {
  nlohmann::json accounts = nlohmann::json::array();
  for (const auto& key : message.account_keys) accounts.push_back(base58(key));
  nlohmann::json instructions = nlohmann::json::array();
  for (const auto& instruction : message.instructions) {
    instructions.push_back({{"programAddressIndex", instruction.program_id_index},
                            {"accountIndices", instruction.accounts},
                            {"data", crypto::base64_encode(instruction.data)}});
  }
  nlohmann::json lookups = nlohmann::json::array();
  for (const auto& lookup : message.address_table_lookups) {
    lookups.push_back({{"lookupTableAddress", base58(lookup.account_key)},
                       {"writableIndexes", lookup.writable_indexes},
                       {"readonlyIndexes", lookup.readonly_indexes}});
  }
  return {{"version", message.version == MessageVersion::V0 ? nlohmann::json(0) : nlohmann::json("legacy")},
          {"header",
           {{"numSignerAccounts", message.header.num_required_signatures},
            {"numReadonlySignerAccounts", message.header.num_readonly_signed_accounts},
            {"numReadonlyNonSignerAccounts", message.header.num_readonly_unsigned_accounts}}},
          {"staticAccounts", accounts},
          {"lifetimeToken", base58(message.recent_blockhash)},
          {"instructions", instructions},
          {"addressTableLookups", lookups}};
}

int fail(const std::string& what, const platform::rt::Error& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.full().c_str());
  return 1;
}

// Our reading of each Base64 transaction on standard input.
int decode_lines() {
  nlohmann::json out = nlohmann::json::array();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto transaction = decode_transaction_base64(line);
    if (!transaction) return fail("decode", transaction.error());
    auto bytes = serialize_message(transaction->message);
    if (!bytes) return fail("serialize", bytes.error());
    auto again = encode_transaction_base64(*transaction);
    if (!again) return fail("encode", again.error());
    nlohmann::json signatures = nlohmann::json::array();
    nlohmann::json verified = nlohmann::json::array();
    for (std::size_t i = 0; i < transaction->signatures.size(); ++i) {
      const auto& signature = transaction->signatures[i];
      signatures.push_back(base58(signature));
      const auto& keys = transaction->message.account_keys;
      verified.push_back(i < keys.size() && crypto::verify(signature, *bytes, keys[i]));
    }
    out.push_back({{"signatures", signatures},
                   {"verified", verified},
                   {"message", describe(transaction->message)},
                   {"encoded", *again}});
  }
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "decode") return decode_lines();
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 3 + 1);
  const auto wallet = crypto::Keypair::from_seed(seed);

  nlohmann::json cases = nlohmann::json::array();
  for (const auto& [name, message] :
       {std::pair{"legacy", legacy_transfer(wallet.public_key())}, std::pair{"v0", v0_swap(wallet.public_key())}}) {
    auto unsigned_text = encode_transaction_base64({{Signature{}}, message});
    if (!unsigned_text) return fail(name, unsigned_text.error());
    auto decoded = decode_transaction_base64(*unsigned_text);
    if (!decoded) return fail(name, decoded.error());
    auto signed_transaction = sign_transaction(decoded->message, wallet);
    if (!signed_transaction) return fail(name, signed_transaction.error());
    auto text = encode_transaction_base64(*signed_transaction);
    if (!text) return fail(name, text.error());
    cases.push_back({{"name", name}, {"transaction", *text}, {"message", describe(message)}});
  }
  nlohmann::json out = {{"signer", wallet.address()}, {"cases", cases}};
  std::puts(out.dump().c_str());
  return 0;
}
