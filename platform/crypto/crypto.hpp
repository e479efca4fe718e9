// The few cryptographic tools the program needs, on libsodium: Ed25519 keys
// and signatures, SHA-256, secure random bytes, and the Base58, Base64 and hex
// texts that keys, signatures and transactions travel in.
//
// Secret key bytes stay inside Keypair: it has no text form, no formatter and
// wipes its memory when it goes away, so a key cannot end up in a message or
// a log line by accident.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/error.hpp"

namespace platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t SEED_BYTES = 32;
inline constexpr std::size_t KEYPAIR_BYTES = 64;  // seed, then public key
inline constexpr std::size_t SIGNATURE_BYTES = 64;
inline constexpr std::size_t SHA256_BYTES = 32;

using PublicKey = std::array<std::uint8_t, PUBLIC_KEY_BYTES>;
using Signature = std::array<std::uint8_t, SIGNATURE_BYTES>;
using Sha256 = std::array<std::uint8_t, SHA256_BYTES>;

// ---- texts -----------------------------------------------------------------

// Base58 with the Bitcoin alphabet (as Solana writes keys and signatures):
// each leading zero byte becomes a leading "1".
std::string base58_encode(ByteView bytes);
// Fails on a character outside the alphabet (the message names its position,
// never the text itself, which may be secret).
platform::rt::Result<Bytes> base58_decode(std::string_view text);

// Base64, standard alphabet with "=" padding.
std::string base64_encode(ByteView bytes);
// Strict: the standard alphabet, padding required, no white space.
platform::rt::Result<Bytes> base64_decode(std::string_view text);

// Lower-case hex; decoding takes either case.
std::string hex_encode(ByteView bytes);
platform::rt::Result<Bytes> hex_decode(std::string_view text);

// ---- hashing and randomness ------------------------------------------------

Sha256 sha256(ByteView bytes);

// Fills `out` from the operating system's secure random source.
void random_bytes(std::span<std::uint8_t> out);

// ---- Ed25519 -----------------------------------------------------------------

class Keypair {
 public:
  // A new key from the secure random source.
  static Keypair generate();
  // The key whose 32-byte secret seed is `seed`.
  static Keypair from_seed(std::span<const std::uint8_t, SEED_BYTES> seed);
  // The 64-byte layout of a Solana keypair file: seed, then public key. Fails
  // when the length is not 64 or the public half is not the one the seed
  // gives ("keypair bytes do not specify same pubkey as derived from their
  // secret key").
  static platform::rt::Result<Keypair> from_bytes(ByteView bytes);

  Keypair(const Keypair& other);
  Keypair& operator=(const Keypair& other);
  ~Keypair();

  const PublicKey& public_key() const { return public_key_; }
  // The public key as Base58 text, the wallet's address.
  std::string address() const;

  Signature sign(ByteView message) const;

  // The 64-byte keypair layout (seed, then public key), for writing the key
  // file. The caller wipes the copy when done (wipe below).
  std::array<std::uint8_t, KEYPAIR_BYTES> to_bytes() const;

  // Same key.
  bool operator==(const Keypair& other) const;

 private:
  Keypair() = default;
  std::array<std::uint8_t, 64> secret_{};  // libsodium's secret key: seed, then public key
  PublicKey public_key_{};
};

bool verify(const Signature& signature, ByteView message, const PublicKey& public_key);

// Overwrites memory that held secrets in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);

}  // namespace platform::crypto
