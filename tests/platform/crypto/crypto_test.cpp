/*
 * Checks the crypto wrappers against fixed vectors first and then by round trips on random data.
 * The text codecs are tested in both directions along with the input they must refuse, and the hex
 * codec doubles as the tool that turns the other tests' vectors into bytes, so a fault there shows
 * up in many places. The Ed25519 tests go from seed to key pair to signature to verification, then
 * break one input at a time.
 */
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace crypto = platform::crypto;

namespace {

// ASSERT_TRUE cannot be used in a function that returns a value, so a bad vector is recorded as a
// failure and empty bytes let the caller carry on.
crypto::Bytes hex(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(crypto::Bytes{});
}

crypto::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view text) {
  auto bytes = hex(text);
  // Zero-filled, so a vector of the wrong length leaves defined bytes behind; the copy below takes
  // the shorter of the two lengths and cannot run past either end.
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

TEST(Base58, KnownVectors) {
  struct Case {
    std::string_view hex;
    std::string_view text;
  };
  // Base58 is a change of number base: 0x61 is 97 = 1 * 58 + 39, and digits 1 and 39 are '2' and
  // 'g'. Leading zero bytes would vanish in such a number, so each is written as one '1', ten of
  // them for the row of ten zero bytes.
  const Case cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      // The system program's address: 32 zero bytes.
      {"0000000000000000000000000000000000000000000000000000000000000000", "11111111111111111111111111111111"},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.hex);
    EXPECT_EQ(crypto::base58_encode(bytes), c.text) << c.hex;
    auto decoded = crypto::base58_decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, bytes) << c.text;
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabetByPosition) {
  for (std::string_view text : {"0", "abcO", "I1", "l", "ab c", "ab+"}) {
    auto decoded = crypto::base58_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_TRUE(decoded.error().message.starts_with("invalid Base58 character at position ")) << decoded.error().message;
  }
}

TEST(Base58, RoundTripsRandomKeys) {
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 69, and 200 rounds reach each of them at least twice.
    crypto::Bytes bytes(static_cast<std::size_t>(i % 70));
    crypto::random_bytes(bytes);
    // A random first byte is zero about once in 256 times, so the leading-zero rule is forced on a
    // third of the rounds.
    if (i % 3 == 0 && !bytes.empty()) bytes[0] = 0;
    auto decoded = crypto::base58_decode(crypto::base58_encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, KnownVectorsOfTheStandardAlphabet) {
  struct Case {
    std::string_view plain;
    std::string_view text;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64_encode(bytes_of(c.plain)), c.text);
    auto decoded = crypto::base64_decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, bytes_of(c.plain));
  }
  // The bits of fb ff split into 62, 63 and 60, which reaches '+' and '/', the two characters
  // where the URL alphabet differs.
  EXPECT_EQ(crypto::base64_encode(hex("fbff")), "+/8=");
}

TEST(Base64, RefusesWhatIsNotStrictStandardBase64) {
  // "Zh==" decodes to the same byte as "Zg==" if the four unused low bits are ignored; refusing it
  // keeps one text per value.
  for (std::string_view text : {"Zg", "Zg=", "Z===", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "Zh==", "Zm9vYg==Zg=="}) {
    EXPECT_FALSE(crypto::base64_decode(text)) << text;
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(crypto::hex_encode(hex("00ff10Ab")), "00ff10ab");
  EXPECT_FALSE(crypto::hex_decode("abc"));
  EXPECT_FALSE(crypto::hex_decode("zz"));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(crypto::hex_encode(crypto::sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::hex_encode(crypto::sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RandomBytes, DifferEachTime) {
  // A buffer left untouched would be all zeros in each round and collapse to a single entry in the
  // set.
  std::set<crypto::Bytes> seen;
  for (int i = 0; i < 16; ++i) {
    crypto::Bytes bytes(32);
    crypto::random_bytes(bytes);
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 16u);
}

// The test vectors of Ed25519's own definition: seed, public key, message,
// signature.
TEST(Ed25519, SignsTheDefinitionsVectors) {
  struct Case {
    std::string_view seed, public_key, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto keypair = crypto::Keypair::from_seed(fixed<32>(c.seed));
    EXPECT_EQ(crypto::hex_encode(keypair.public_key()), c.public_key);
    auto message = hex(c.message);
    auto signature = keypair.sign(message);
    EXPECT_EQ(crypto::hex_encode(signature), c.signature);
    EXPECT_TRUE(crypto::verify(signature, message, keypair.public_key()));

    auto tampered = signature;
    tampered[5] ^= 1;
    EXPECT_FALSE(crypto::verify(tampered, message, keypair.public_key()));
    // Appending works for the first vector too, whose message is empty and has no byte to flip.
    auto other_message = message;
    other_message.push_back(0);
    EXPECT_FALSE(crypto::verify(signature, other_message, keypair.public_key()));
  }
}

TEST(Ed25519, KeypairBytesAreSeedThenPublicKey) {
  auto keypair = crypto::Keypair::generate();
  auto bytes = keypair.to_bytes();
  EXPECT_TRUE(std::equal(keypair.public_key().begin(), keypair.public_key().end(), bytes.begin() + 32));

  auto again = crypto::Keypair::from_bytes(bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, keypair);
  EXPECT_EQ(again->address(), crypto::base58_encode(keypair.public_key()));

  // Byte 40 is the ninth byte of the public half, so the seed still derives the old key and the
  // two halves disagree.
  bytes[40] ^= 1;
  auto mismatched = crypto::Keypair::from_bytes(bytes);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message,
            "keypair bytes do not specify same pubkey as derived from their secret key");
  EXPECT_FALSE(crypto::Keypair::from_bytes(std::span(bytes).first(63)));
}

TEST(Ed25519, GeneratedKeysDiffer) {
  EXPECT_NE(crypto::Keypair::generate().public_key(), crypto::Keypair::generate().public_key());
}

}  // namespace
