#include "core/trade/wallet.hpp"

namespace tolvane_core::trade {

WalletFile load_wallet_file(const std::filesystem::path&) { return WalletFileRefused{"not built yet"}; }
platform::rt::Result<platform::crypto::Keypair> create_hot_wallet(const std::filesystem::path&) {
  return platform::rt::fail("not built yet");
}
platform::rt::Result<void> restrict_to_current_user(const std::filesystem::path&) {
  return platform::rt::fail("not built yet");
}
platform::rt::Result<platform::crypto::Keypair> read_keypair_json(std::string_view) {
  return platform::rt::fail("not built yet");
}

}  // namespace tolvane_core::trade
