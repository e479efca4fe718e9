/*
 * Wraps libsodium's Ed25519, SHA-256, random-byte and wiping calls behind the types of crypto.hpp.
 * A key is made fresh or derived from a seed, and loading a stored pair goes through the seed path
 * too, so the public half is computed rather than taken from the input. Signing reads the 64-byte
 * secret a Keypair holds; verification needs only the public key.
 */
#include <sodium.h>

#include <cstdlib>

#include "platform/crypto/crypto.hpp"

namespace platform::crypto {

namespace {

// libsodium picks its implementations and opens the random source once; every
// entry point here runs this first. A library that cannot start leaves no
// safe way on: no key could be generated.
void ensure_sodium() {
  static const bool ready = [] {
    // A negative result alone is failure: sodium_init returns 1 when the library was already
    // started.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

}  // namespace

Sha256 sha256(ByteView bytes) {
  ensure_sodium();
  Sha256 digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

// libsodium declares its buffers never null, which an empty span's may be.
void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

Keypair Keypair::generate() {
  ensure_sodium();
  Keypair keypair;
  crypto_sign_keypair(keypair.public_key_.data(), keypair.secret_.data());
  return keypair;
}

Keypair Keypair::from_seed(std::span<const std::uint8_t, SEED_BYTES> seed) {
  ensure_sodium();
  Keypair keypair;
  crypto_sign_seed_keypair(keypair.public_key_.data(), keypair.secret_.data(), seed.data());
  return keypair;
}

platform::rt::Result<Keypair> Keypair::from_bytes(ByteView bytes) {
  // Must come before first<SEED_BYTES>(), which is undefined on a shorter span.
  if (bytes.size() != KEYPAIR_BYTES) {
    return platform::rt::fail(fmt::format("a keypair is {} bytes, not {}", KEYPAIR_BYTES, bytes.size()));
  }
  Keypair keypair = from_seed(bytes.first<SEED_BYTES>());
  if (sodium_memcmp(keypair.public_key_.data(), bytes.data() + SEED_BYTES, PUBLIC_KEY_BYTES) != 0) {
    return platform::rt::fail("keypair bytes do not specify same pubkey as derived from their secret key");
  }
  return keypair;
}

// Declaring the copy operations leaves no implicit move, so returning or moving a Keypair may copy
// it; each object then wipes its own secret.
Keypair::Keypair(const Keypair& other) : secret_(other.secret_), public_key_(other.public_key_) {}

Keypair& Keypair::operator=(const Keypair& other) {
  secret_ = other.secret_;
  public_key_ = other.public_key_;
  return *this;
}

Keypair::~Keypair() { wipe(secret_); }

std::string Keypair::address() const { return base58_encode(public_key_); }

Signature Keypair::sign(ByteView message) const {
  ensure_sodium();
  Signature signature{};
  // The null argument skips the length output: a detached signature is always 64 bytes.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

std::array<std::uint8_t, KEYPAIR_BYTES> Keypair::to_bytes() const { return secret_; }

bool Keypair::operator==(const Keypair& other) const {
  // sodium_memcmp takes the same time wherever the bytes differ, so timing tells nothing about the
  // secret.
  return sodium_memcmp(secret_.data(), other.secret_.data(), secret_.size()) == 0;
}

bool verify(const Signature& signature, ByteView message, const PublicKey& public_key) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace platform::crypto
