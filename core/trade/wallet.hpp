// The hot wallet's key file: a Solana keypair file (a JSON array of 64 bytes,
// the 32-byte Ed25519 seed followed by the 32-byte public key) that only its
// owner may read.
//
// A file that anyone else can read (its group or other mode bits, or a POSIX
// ACL entry for another user or group) is refused before a single byte of it
// is read. A new file is created with mode 0600, never over an existing file
// and never through a link, and checked again before the key is written.
//
// No key material ever reaches a message: errors name paths, readers and
// operating-system errors only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "platform/crypto/crypto.hpp"
#include "platform/rt/error.hpp"

namespace tolvane_core::trade {

// What loading a key file gives: the key, no file at the path, or the reason
// the file was not used.
struct WalletFileLoaded {
  platform::crypto::Keypair keypair;
};
struct WalletFileMissing {};
struct WalletFileRefused {
  std::string message;
};
using WalletFile = std::variant<WalletFileLoaded, WalletFileMissing, WalletFileRefused>;

// Never fails otherwise. A refusal for other readers reads
// "{path} is readable by other users ({reader}); run: chmod 600 '{path}'".
WalletFile load_wallet_file(const std::filesystem::path& path);

// Creates the folder if needed, then the file (mode 0600, exclusively, no
// link followed), checks that only the owner can read it, and writes a new
// key into it. An existing file is never touched: its name makes the call
// fail with the file-exists error.
platform::rt::Result<platform::crypto::Keypair> create_hot_wallet(const std::filesystem::path& path);

// Leaves the file readable by its owner only: mode 0600 and no extended
// access entries; then checks that no other reader remains.
platform::rt::Result<void> restrict_to_current_user(const std::filesystem::path& path);

// The keypair file format's reader: white space around the array and its
// values, exactly 64 decimal values from 0 to 255, a public half that matches
// the seed. Its messages: "Input must be a JSON array", "Expected 64
// elements, found {}", "keypair bytes do not specify same pubkey as derived
// from their secret key", and ones that name an element's position (never its
// value).
platform::rt::Result<platform::crypto::Keypair> read_keypair_json(std::string_view text);

}  // namespace tolvane_core::trade
