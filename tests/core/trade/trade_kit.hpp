// What the swap and actor tests share: a private temporary folder with a hot
// wallet, a trader wired to one fake serving the aggregator and the JSON-RPC
// node with short timings, and the aggregator answers for an order.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/trade/jupiter.hpp"
#include "core/trade/solana.hpp"
#include "core/trade/trader.hpp"
#include "core/trade/wallet.hpp"
#include "tests/core/trade/solana_fake.hpp"

namespace tolvane_core::trade {

// Readable statuses in failure messages.
inline void PrintTo(const TradeStatus& status, std::ostream* out) { *out << status.fmt_debug(); }

}  // namespace tolvane_core::trade

namespace tolvane_core::testing {

namespace trade = tolvane_core::trade;
using namespace std::chrono_literals;

// Keeps runs that wait for a timeout short while leaving room for repetition: 300 ms holds 60 poll
// intervals of 5 ms and 7 rebroadcast intervals of 40 ms.
inline trade::TradeTiming short_timing() {
  trade::TradeTiming t;
  t.request_timeout = 2s;
  t.confirm_poll = 5ms;
  t.rebroadcast = 40ms;
  t.confirm_timeout = 300ms;
  t.settlement_retry = 5ms;
  t.balance_refresh = 60ms;
  return t;
}

// Each test gets its own folder, fake server and state receiver, so scripts and recorded calls do
// not leak from one test into another.
class TradeKit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "tolvane-trade-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path key_path() const { return dir_ / "hot-wallet.json"; }
  std::filesystem::path daily_path() const { return dir_ / "daily.json"; }

  // A fresh wallet in the key file; its address.
  std::string make_wallet() {
    auto key = trade::create_hot_wallet(key_path());
    EXPECT_TRUE(key) << key.error().full();
    return key ? key->address() : std::string();
  }

  // Names the key file without creating it. A test that needs a wallet calls make_wallet first;
  // one that wants it missing leaves that out.
  trade::config::TradeConfig config() const {
    trade::config::TradeConfig c;
    c.keypair_path = key_path();
    c.rpc_url = fake.rpc_url();
    c.max_trade_sol = 1.0;
    c.max_daily_sol = 5.0;
    c.max_slippage_bps = 50;
    c.max_priority_fee_lamports = 100'000;
    return c;
  }

  // Points the client at the same loopback server that answers the JSON-RPC calls, so one fake
  // records both kinds of traffic.
  std::shared_ptr<tolvane_core::jupiter::JupiterClient> jupiter(std::optional<std::string> key = {}) const {
    tolvane_core::jupiter::JupiterOptions options;
    options.api_key = std::move(key);
    options.base_url = fake.server.base_url();
    return tolvane_core::jupiter::JupiterClient::create(std::move(options));
  }

  trade::TraderOptions options() const {
    return trade::TraderOptions{short_timing(), daily_path(), std::string("/config/trade.toml")};
  }

  std::unique_ptr<trade::Trader> make_trader(trade::config::TradeConfig c, std::vector<std::string> warnings = {}) {
    auto [tx, rx] = platform::rt::watch_channel(trade::TradeState{});
    // The receiver is kept in the fixture and the sender goes to the trader. A second call
    // replaces the receiver, so states follows the trader made last.
    states = std::move(rx);
    return std::make_unique<trade::Trader>(std::move(c), std::move(warnings), jupiter(), std::move(tx), options());
  }
  std::unique_ptr<trade::Trader> make_trader() { return make_trader(config()); }

  // The aggregator's quote for exactly this order, `usdt_units` being the USDT
  // side in millionths.
  static nlohmann::json quote_for(trade::TradeSide side, double size_sol, std::uint64_t usdt_units) {
    const std::string lamports = std::to_string(trade::jupiter::lamports_of(size_sol));
    const std::string usdt = std::to_string(usdt_units);
    if (side == trade::TradeSide::Sell) {
      // Selling fixes the SOL going in, so the threshold is the least USDT to accept, 0.5% below
      // the quote and rounded down: 101 units give 100.
      return {{"inputMint", trade::jupiter::WSOL_MINT}, {"inAmount", lamports},
              {"outputMint", trade::jupiter::USDT_MINT}, {"outAmount", usdt},
              {"otherAmountThreshold", std::to_string(usdt_units * 9950 / 10000)},
              {"swapMode", "ExactIn"}, {"slippageBps", 50}, {"routePlan", nlohmann::json::array()}};
    }
    // Buying fixes the SOL coming out, so the threshold is the most USDT to pay. Adding 9999
    // before the division rounds it up: 101 units give 101.505, hence 102.
    return {{"inputMint", trade::jupiter::USDT_MINT}, {"inAmount", usdt},
            {"outputMint", trade::jupiter::WSOL_MINT}, {"outAmount", lamports},
            {"otherAmountThreshold", std::to_string((usdt_units * 10050 + 9999) / 10000)},
            {"swapMode", "ExactOut"}, {"slippageBps", 50}, {"routePlan", nlohmann::json::array()}};
  }

  // A transaction the wallet alone signs and pays for, as the aggregator
  // sends it: one empty signature slot.
  static std::string transaction_for(const platform::crypto::PublicKey& payer) {
    trade::Message message;
    // One signer, the payer, which stays writable, and one read-only account, the program. This is
    // the shape that check_sole_signer accepts.
    message.header = {1, 0, 1};
    platform::crypto::PublicKey program{};
    program.fill(6);
    message.account_keys = {payer, program};
    message.recent_blockhash.fill(7);
    message.instructions = {trade::CompiledInstruction{1, {0}, {9, 9}}};
    // The single zeroed signature matches the one the header asks for, and signing is expected to
    // replace it.
    trade::VersionedTransaction tx{{platform::crypto::Signature{}}, message};
    return *trade::encode_transaction_base64(tx);
  }

  // Both replies are fixed whatever the request says, so the quote and the payer in the
  // transaction must already suit the order under test.
  void serve_swap(const nlohmann::json& quote, const std::string& transaction, std::uint64_t last_valid = 1000) {
    fake.server.route("GET", "/swap/v1/quote", fakes::Reply::json(quote.dump()));
    fake.server.route("POST", "/swap/v1/swap",
                      fakes::Reply::json(nlohmann::json{{"swapTransaction", transaction},
                                                        {"lastValidBlockHeight", last_valid}}
                                             .dump()));
  }

  void simulation_passes() {
    // A null err is how the node reports success. One scripted reply is enough for repeated
    // simulations, because the fake keeps giving the last one.
    fake.results("simulateTransaction", {{{"value", {{"err", nullptr}, {"logs", {"ok"}}}}}});
  }

  std::size_t aggregator_requests(const std::string& path) const {
    std::size_t n = 0;
    // Adds 1 for each recorded request whose path matches exactly, so JSON-RPC calls on the same
    // server are not counted.
    for (const auto& r : fake.server.requests()) n += r.path == path;
    return n;
  }

  std::filesystem::path dir_;
  SolanaFake fake;
  platform::rt::WatchReceiver<trade::TradeState> states;
};

}  // namespace tolvane_core::testing
