// The trade actor's whole state: the wallet key, the configuration and its
// limits, the JSON-RPC client, the daily usage record, the shared aggregator
// client and the published TradeState. Only the actor's task touches it;
// every change of the state is followed by a publication.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/jupiter.hpp"
#include "core/trade/config.hpp"
#include "core/trade/daily_usage.hpp"
#include "core/trade/rpc.hpp"
#include "core/trade/types.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/watch.hpp"

namespace tolvane_core::trade {

inline constexpr const char* LOG_TARGET = "tolvane_core::trade";

// The actor's one HTTP client limits every whole request to this.
inline constexpr std::chrono::seconds TRADE_TIMEOUT{10};

// Every wait of the trade actor and its swaps; tests shorten them.
struct TradeTiming {
  std::chrono::milliseconds request_timeout = TRADE_TIMEOUT;
  std::chrono::milliseconds confirm_poll{500};       // before each status poll of a sent transaction
  std::chrono::milliseconds rebroadcast{2'000};      // since the last send, before sending again
  std::chrono::milliseconds confirm_timeout{90'000};  // since the first send
  std::chrono::milliseconds settlement_retry{1'000};  // after a read that found nothing
  std::chrono::milliseconds balance_refresh{30'000};
};

inline constexpr double FEE_RESERVE_SOL = 0.01;
inline constexpr int SETTLEMENT_ATTEMPTS = 5;
inline constexpr std::size_t SIMULATION_LOG_LINES = 2;

// What tests replace of the places the trader reads from.
struct TraderOptions {
  TradeTiming timing{};
  std::optional<std::filesystem::path> daily_usage_path;  // none: daily.json in the data folder
  std::optional<std::string> settings_path;               // none: trade.toml in the data folder
};

class Trader {
 public:
  // Builds the state, loads the wallet and publishes.
  Trader(config::TradeConfig config, std::vector<std::string> warnings,
         std::shared_ptr<tolvane_core::jupiter::JupiterClient> jupiter,
         platform::rt::WatchSender<TradeState> state_tx, TraderOptions options = {});

  Trader(const Trader&) = delete;
  Trader& operator=(const Trader&) = delete;

  // Reads the key file and sets the wallet status; does not publish.
  void load_wallet();
  // Both balances, read together, then a publication; nothing without a
  // wallet.
  boost::asio::awaitable<void> refresh_balances();
  // Replaces the channel's value, also when no reader is left.
  void publish();
  // The record with that id; a running trade's record always exists.
  TradeRecord& record_mut(std::uint64_t id);
  // Logs a final status, sets it and publishes.
  void set_status(std::uint64_t id, TradeStatus status);

  // Why live trading may not run against the endpoint, when it may not.
  const std::optional<std::string>& endpoint_refusal() const { return endpoint_refusal_; }
  // Brings the state in line with `daily` after it was (re)read: today's
  // total, and while the file is there but unreadable its message as an
  // error line, so that the panel says live trading is stopped before a
  // trade is refused for it; does not publish.
  void show_daily_usage();

  std::optional<platform::crypto::Keypair> keypair;
  TradeState state;
  config::TradeConfig config;
  platform::net::HttpClient client;  // serves `rpc` and the aggregator requests
  RpcClient rpc;
  DailyUsage daily;
  std::shared_ptr<tolvane_core::jupiter::JupiterClient> jupiter;
  platform::rt::WatchSender<TradeState> state_tx;
  std::uint64_t next_id = 1;
  TradeTiming timing;

 private:
  std::optional<std::string> endpoint_refusal_;
  std::optional<std::string> daily_line_;  // the daily usage line in state.errors
};

}  // namespace tolvane_core::trade
