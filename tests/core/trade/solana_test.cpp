/*
 * Checks the Solana wire codec and the signing rule that the wallet must be the only signer. The
 * input bytes are laid out by hand, so a mistake shared by the encoder and the decoder still shows
 * up. Two builders supply a legacy transfer and a version-0 swap, both normally paid for by the
 * same fixed wallet. The decoding tests take those bytes to structs and back, while the refusal
 * tests damage the bytes or edit a decoded message and compare the error text. That wording is
 * therefore part of what is pinned here.
 */
#include "core/trade/solana.hpp"

#include <gtest/gtest.h>

#include <string>

namespace crypto = platform::crypto;
using namespace tolvane_core::trade;

namespace {

// Transactions written out byte by byte, independently of the encoder.
struct Builder {
  Bytes bytes;
  // Returns the builder, as do the other two methods, so a chain of calls reads in wire order and
  // the order of the calls is the layout.
  Builder& hex(std::string_view text) {
    auto decoded = crypto::hex_decode(text);
    EXPECT_TRUE(decoded) << text;
    bytes.insert(bytes.end(), decoded->begin(), decoded->end());
    return *this;
  }
  Builder& raw(ByteView more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  // Takes the value first and the count second, the reverse of the insert call beneath it.
  Builder& fill(std::uint8_t value, std::size_t count) {
    bytes.insert(bytes.end(), count, value);
    return *this;
  }
};

// Every byte of the key is the same, so a swapped or shifted key stands out in a comparison.
PublicKey key_of(std::uint8_t value) {
  PublicKey key{};
  key.fill(value);
  return key;
}

// The seed is fixed and the pair is built once, so the payer written into the bytes and the key
// that signs later always match.
const crypto::Keypair& wallet() {
  static const auto keypair = crypto::Keypair::from_seed(std::array<std::uint8_t, 32>{7, 7, 7});
  return keypair;
}

// A SOL transfer of 1,000,000 lamports from the wallet, legacy format, with
// one empty signature slot: the system program's instruction 2 with the
// amount as a little-endian u64.
Bytes legacy_transfer(const PublicKey& payer) {
  Builder b;
  b.hex("01").fill(0, 64);                                // one signature
  // One required signature, no read-only signers, one read-only account without a signature.
  // Read-only accounts come last in their group, so that one is the system program.
  b.hex("010001");                                        // header
  b.hex("03").raw(payer).raw(key_of(0xaa)).fill(0, 32);   // payer, recipient, system program
  b.fill(0x42, 32);                                       // recent blockhash
  // One instruction: program index 2, two accounts (0 and 1), then 0x0c = 12 data bytes. Four of
  // them hold the instruction number and eight the amount: 40 42 0f, low byte first, is 0x0f4240 =
  // 1,000,000.
  b.hex("01").hex("02").hex("020001").hex("0c").hex("02000000").hex("40420f0000000000");
  return b.bytes;
}

// The count byte plus one 64-byte signature. It holds for v0_swap too, where the byte at this
// offset is the version marker instead of the first header byte.
constexpr std::size_t LEGACY_MESSAGE_AT = 1 + 64;

// A version-0 message with an address-table lookup: two instructions, one
// with 200 data bytes (a two-byte length), accounts 3 to 5 from the table.
Bytes v0_swap(const PublicKey& payer, std::uint8_t signatures = 1) {
  Builder b;
  b.hex("01").fill(0x11, 64);
  // The high bit marks a versioned message and the low seven bits give the version, here 0.
  b.hex("80");
  // Only the header's count changes with the argument. The bytes still carry one signature slot,
  // so passing 2 gives a message that asks for more signatures than are present.
  b.bytes.push_back(signatures);
  b.hex("0001");
  b.hex("03").raw(payer).raw(key_of(0xbb)).raw(key_of(0xcc));
  b.fill(0x24, 32);
  b.hex("02");
  // The length c8 01 is 0x48 + (1 << 7) = 72 + 128 = 200. Accounts 3 and 4 lie past the three keys
  // written above, so they resolve through the table.
  b.hex("02").hex("0400010304").hex("c801").fill(0x5a, 200);
  b.hex("02").hex("0105").hex("00");
  // Table entries 7 and 9 are writable and entry 200 (c8) is read-only. They follow the three
  // static keys as accounts 3, 4 and 5, which makes 6 the first index out of range.
  b.hex("01").raw(key_of(0xdd)).hex("020709").hex("01c8");
  return b.bytes;
}

TEST(CompactU16, EncodesAndDecodesTheBoundaries) {
  struct Case {
    std::uint16_t value;
    std::string_view hex;
  };
  // Each byte carries seven bits, lowest group first, and the high bit says another byte follows.
  // The values sit on both sides of each change in length: 0x7f takes one byte, 0x80 two and
  // 0x4000 three. The largest, ff ff 03, is 127 + (127 << 7) + (3 << 14) = 65535.
  const Case cases[] = {{0, "00"},       {1, "01"},       {0x7f, "7f"},         {0x80, "8001"},
                        {0xff, "ff01"},  {0x100, "8002"}, {0x3fff, "ff7f"},     {0x4000, "808001"},
                        {0x7fff, "ffff01"}, {0xffff, "ffff03"}};
  for (const auto& c : cases) {
    Bytes out;
    write_compact_u16(c.value, out);
    EXPECT_EQ(crypto::hex_encode(out), c.hex) << c.value;
    auto bytes = *crypto::hex_decode(c.hex);
    std::size_t offset = 0;
    auto value = read_compact_u16(bytes, offset);
    ASSERT_TRUE(value) << c.hex;
    EXPECT_EQ(*value, c.value);
    EXPECT_EQ(offset, bytes.size());
  }
}

TEST(CompactU16, RefusesShortLongAndAliasedForms) {
  struct Case {
    std::string_view hex;
    std::string_view error;
  };
  // Three kinds of refusal. A continuation bit with nothing after it ends early; a last byte of 00
  // adds nothing, so a shorter form exists; and a third byte may be at most 3, since 4 << 14 is
  // already 65536 and a continuation bit there would ask for a fourth byte.
  const Case cases[] = {
      {"", "the length ends early"},
      {"80", "the length ends early"},
      {"ff80", "the length ends early"},
      {"8000", "the length is not in its shortest form"},
      {"808000", "the length is not in its shortest form"},
      {"ff8000", "the length is not in its shortest form"},
      {"ffff04", "the length does not fit 16 bits"},
      {"ffff83", "the length does not fit 16 bits"},
      {"808080", "the length does not fit 16 bits"},
  };
  for (const auto& c : cases) {
    auto bytes = *crypto::hex_decode(c.hex);
    std::size_t offset = 0;
    auto value = read_compact_u16(bytes, offset);
    ASSERT_FALSE(value) << c.hex;
    EXPECT_EQ(value.error().message, c.error) << c.hex;
    // A failed read leaves the offset where it was, so the caller never stands in the middle of a
    // length.
    EXPECT_EQ(offset, 0u);
  }
}

TEST(Transaction, DecodesALegacyMessageAndEncodesTheSameBytes) {
  auto bytes = legacy_transfer(wallet().public_key());
  auto transaction = decode_transaction(bytes);
  ASSERT_TRUE(transaction) << transaction.error().full();

  ASSERT_EQ(transaction->signatures.size(), 1u);
  EXPECT_EQ(transaction->signatures[0], Signature{});
  const auto& message = transaction->message;
  EXPECT_EQ(message.version, MessageVersion::Legacy);
  EXPECT_EQ(message.header, (MessageHeader{1, 0, 1}));
  ASSERT_EQ(message.account_keys.size(), 3u);
  EXPECT_EQ(message.account_keys[0], wallet().public_key());
  EXPECT_EQ(message.account_keys[1], key_of(0xaa));
  // Base58 writes each leading zero byte as a 1, so 32 zero bytes become 32 ones.
  EXPECT_EQ(crypto::base58_encode(message.account_keys[2]), "11111111111111111111111111111111");
  EXPECT_EQ(message.recent_blockhash, key_of(0x42));
  ASSERT_EQ(message.instructions.size(), 1u);
  EXPECT_EQ(message.instructions[0].program_id_index, 2);
  EXPECT_EQ(message.instructions[0].accounts, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(crypto::hex_encode(message.instructions[0].data), "0200000040420f0000000000");
  EXPECT_TRUE(message.address_table_lookups.empty());

  auto encoded = encode_transaction(*transaction);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, bytes);

  auto message_bytes = serialize_message(message);
  ASSERT_TRUE(message_bytes);
  // The serialized message has to equal the tail of the transaction byte for byte, because
  // signatures are made over exactly these bytes.
  EXPECT_EQ(*message_bytes, Bytes(bytes.begin() + LEGACY_MESSAGE_AT, bytes.end()));
  auto again = deserialize_message(*message_bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, message);
}

TEST(Transaction, DecodesAVersionZeroMessageWithTableLookups) {
  auto bytes = v0_swap(wallet().public_key());
  auto transaction = decode_transaction(bytes);
  ASSERT_TRUE(transaction) << transaction.error().full();

  EXPECT_EQ(transaction->signatures, (std::vector<Signature>{[] {
              Signature s{};
              s.fill(0x11);
              return s;
            }()}));
  const auto& message = transaction->message;
  EXPECT_EQ(message.version, MessageVersion::V0);
  EXPECT_EQ(message.header, (MessageHeader{1, 0, 1}));
  EXPECT_EQ(message.account_keys, (std::vector<PublicKey>{wallet().public_key(), key_of(0xbb), key_of(0xcc)}));
  EXPECT_EQ(message.recent_blockhash, key_of(0x24));
  ASSERT_EQ(message.instructions.size(), 2u);
  EXPECT_EQ(message.instructions[0], (CompiledInstruction{2, {0, 1, 3, 4}, Bytes(200, 0x5a)}));
  // An empty data field still takes its length byte 00 on the wire and decodes to an empty vector.
  EXPECT_EQ(message.instructions[1], (CompiledInstruction{2, {5}, {}}));
  ASSERT_EQ(message.address_table_lookups.size(), 1u);
  EXPECT_EQ(message.address_table_lookups[0], (MessageAddressTableLookup{key_of(0xdd), {7, 9}, {200}}));

  auto encoded = encode_transaction(*transaction);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, bytes);

  auto base64 = encode_transaction_base64(*transaction);
  ASSERT_TRUE(base64);
  EXPECT_EQ(*base64, crypto::base64_encode(bytes));
  auto from_base64 = decode_transaction_base64(*base64);
  ASSERT_TRUE(from_base64);
  EXPECT_EQ(*from_base64, *transaction);
}

TEST(Transaction, RefusesEveryTruncationAndAnyTrailingByte) {
  for (const auto& bytes : {legacy_transfer(wallet().public_key()), v0_swap(wallet().public_key())}) {
    // Cuts the input at every possible length, including zero, so each field is at some point the
    // one that runs out.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
      auto transaction = decode_transaction(ByteView(bytes).first(size));
      ASSERT_FALSE(transaction) << size;
      EXPECT_TRUE(transaction.error().full().find("ends early") != std::string::npos) << transaction.error().full();
    }
    // The added zero must not pass for something optional, such as an empty list of table lookups
    // after a legacy message.
    auto longer = bytes;
    longer.push_back(0);
    auto transaction = decode_transaction(longer);
    ASSERT_FALSE(transaction);
    EXPECT_EQ(transaction.error().message, "1 bytes after the transaction");
  }
}

TEST(Transaction, RefusesBadVersionsAndLengths) {
  auto bytes = v0_swap(wallet().public_key());
  auto version_one = bytes;
  version_one[LEGACY_MESSAGE_AT] = 0x81;
  auto transaction = decode_transaction(version_one);
  ASSERT_FALSE(transaction);
  EXPECT_EQ(transaction.error().message, "invalid message version: 1 (only version 0 is known)");

  auto aliased = bytes;  // the instruction count 02 written as 82 00
  // Skips the version byte and three header bytes, the key count, three keys and the blockhash: 65
  // + 4 + 1 + 96 + 32 = 198. The assertion below catches a layout change before the wrong byte is
  // edited.
  const std::size_t instructions_at = LEGACY_MESSAGE_AT + 4 + 1 + 3 * 32 + 32;
  ASSERT_EQ(aliased[instructions_at], 0x02);
  aliased[instructions_at] = 0x82;
  aliased.insert(aliased.begin() + instructions_at + 1, 0x00);
  transaction = decode_transaction(aliased);
  ASSERT_FALSE(transaction);
  EXPECT_EQ(transaction.error().full(), "invalid length of the instructions: the length is not in its shortest form");

  EXPECT_FALSE(decode_transaction_base64("not base64!"));
  // Three characters with a single padding sign do not make up a full group of four.
  EXPECT_EQ(decode_transaction_base64("AA=").error().message, "the transaction is not Base64");
}

TEST(Sign, ReplacesTheSignaturesWithTheWalletsOverTheMessage) {
  for (const auto& bytes : {legacy_transfer(wallet().public_key()), v0_swap(wallet().public_key())}) {
    auto decoded = decode_transaction(bytes);
    ASSERT_TRUE(decoded);
    // Only the message is passed in, so the old signatures, zeros in one case and 0x11 bytes in
    // the other, cannot carry over into the result.
    auto signed_transaction = sign_transaction(decoded->message, wallet());
    ASSERT_TRUE(signed_transaction) << signed_transaction.error().full();
    ASSERT_EQ(signed_transaction->signatures.size(), 1u);
    EXPECT_EQ(signed_transaction->message, decoded->message);

    // Verifies against the original input instead of a fresh serialization, which shows that
    // signing covered the bytes as they were received.
    ByteView message_bytes = ByteView(bytes).subspan(LEGACY_MESSAGE_AT);
    EXPECT_TRUE(crypto::verify(signed_transaction->signatures[0], message_bytes, wallet().public_key()));

    auto encoded = encode_transaction(*signed_transaction);
    ASSERT_TRUE(encoded);
    ASSERT_EQ(encoded->size(), bytes.size());
    EXPECT_TRUE(std::equal(encoded->begin() + LEGACY_MESSAGE_AT, encoded->end(), message_bytes.begin()));
    EXPECT_TRUE(std::equal(signed_transaction->signatures[0].begin(), signed_transaction->signatures[0].end(),
                           encoded->begin() + 1));
  }
}

TEST(Sign, RefusesMessagesTheWalletCannotSignAlone) {
  // Each case changes one thing in a valid message with three static keys and three table
  // accounts, so the error can only come from that change.
  auto base = decode_transaction(v0_swap(wallet().public_key()))->message;
  struct Case {
    std::string_view name;
    Message message;
    std::string error;
  };
  std::vector<Case> cases;
  {
    auto m = decode_transaction(v0_swap(key_of(0x99)))->message;
    cases.push_back({"another fee payer", m,
                     "the wallet is not the transaction's signer; " + crypto::base58_encode(key_of(0x99)) + " is"});
  }
  {
    auto m = decode_transaction(v0_swap(wallet().public_key(), 2))->message;
    cases.push_back(
        {"two signers", m, "not enough signers: the transaction needs 2 signatures and only the wallet signs"});
  }
  {
    auto m = base;
    m.header.num_required_signatures = 0;
    cases.push_back({"no signer", m, "the transaction asks for no signature"});
  }
  {
    auto m = base;
    // With a single signer, one read-only signer means account 0, and the account that pays the
    // fee has to be writable.
    m.header.num_readonly_signed_accounts = 1;
    cases.push_back({"read-only fee payer", m, "invalid message header: the fee payer is read-only"});
  }
  {
    auto m = base;
    // One signer plus three read-only accounts makes 4, but the message names only 3 static keys.
    m.header.num_readonly_unsigned_accounts = 3;
    cases.push_back(
        {"header beyond the keys", m, "invalid message header: it counts more accounts than the message names"});
  }
  {
    auto m = base;
    // Index 3 is valid for an ordinary account, but a program must be among the static keys, so it
    // is refused here.
    m.instructions[1].program_id_index = 3;
    cases.push_back({"program from a table", m, "invalid message: instruction 1 names program account 3 of 3"});
  }
  {
    auto m = base;
    m.instructions[0].program_id_index = 0;
    cases.push_back({"fee payer as program", m, "invalid message: instruction 0 names program account 0 of 3"});
  }
  {
    auto m = base;
    m.instructions[1].accounts = {6};
    cases.push_back({"account past the tables", m, "invalid message: instruction 1 names account 6 of 6"});
  }
  {
    auto m = base;
    m.account_keys.clear();
    cases.push_back({"no accounts", m, "the transaction names no accounts"});
  }
  for (const auto& c : cases) {
    // The check and the signing call must refuse with the same text, so a caller gets one answer
    // whichever it uses.
    auto checked = check_sole_signer(c.message, wallet().public_key());
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message, c.error) << c.name;
    auto signed_transaction = sign_transaction(c.message, wallet());
    ASSERT_FALSE(signed_transaction) << c.name;
    EXPECT_EQ(signed_transaction.error().message, c.error) << c.name;
  }
}

TEST(Encode, RefusesWhatTheFormatCannotHold) {
  auto legacy = decode_transaction(legacy_transfer(wallet().public_key()))->message;
  legacy.address_table_lookups.push_back({key_of(1), {0}, {}});
  EXPECT_EQ(serialize_message(legacy).error().message, "a legacy message cannot carry address table lookups");

  auto too_long = decode_transaction(legacy_transfer(wallet().public_key()))->message;
  // A compact length stops at 65535, so 70,000 bytes cannot be written.
  too_long.instructions[0].data.resize(70'000);
  EXPECT_EQ(serialize_message(too_long).error().message, "too many instruction data bytes for a compact length: 70000");

  auto many_signers = decode_transaction(legacy_transfer(wallet().public_key()))->message;
  // A legacy message starts with this count, and 0x80 sets the bit that marks a versioned message,
  // so the result would be read as version 0.
  many_signers.header.num_required_signatures = 0x80;
  EXPECT_EQ(serialize_message(many_signers).error().message, "a legacy message cannot ask for 128 or more signatures");
}

}  // namespace
