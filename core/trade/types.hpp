// The plain values through which the trade actor and the window talk: the
// commands the window sends and the whole state the actor publishes. The
// window copies a state whole and skips a redraw when it equals the last one,
// so every type here compares field by field (doubles by value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvane_core::trade {

inline constexpr std::size_t MAX_TRADE_RECORDS = 50;

// Sell: SOL for USDT, exact input (the size is the SOL paid).
// Buy: SOL with USDT, exact output (the size is the SOL received).
enum class TradeSide : std::uint8_t { Sell = 0, Buy = 1 };

// "Sell" or "Buy".
const char* side_name(TradeSide side);

// The status of one trade. The first three kinds are transient, the last four
// final; `text` is the message of Rejected and Failed and empty otherwise.
struct TradeStatus {
  enum class Kind : std::uint8_t {
    Quoting = 0,
    Simulating = 1,
    Confirming = 2,
    Simulated = 3,
    Confirmed = 4,
    Rejected = 5,
    Failed = 6,
  };

  Kind kind = Kind::Quoting;
  std::string text{};

  static TradeStatus quoting() { return {Kind::Quoting, {}}; }
  static TradeStatus simulating() { return {Kind::Simulating, {}}; }
  static TradeStatus confirming() { return {Kind::Confirming, {}}; }
  static TradeStatus simulated() { return {Kind::Simulated, {}}; }
  static TradeStatus confirmed() { return {Kind::Confirmed, {}}; }
  static TradeStatus rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
  static TradeStatus failed(std::string text) { return {Kind::Failed, std::move(text)}; }

  bool is_final() const { return kind >= Kind::Simulated; }

  // The kind's name, followed for Rejected and Failed by the text as a quoted,
  // escaped string in parentheses: Rejected("no wallet loaded").
  std::string fmt_debug() const;

  bool operator==(const TradeStatus&) const = default;
};

// What the actor knows of the hot wallet. Missing carries the key file's path
// as displayed (empty in the default value), Loaded the public key in base58,
// Error why the key could not be read or created.
struct WalletStatus {
  enum class Kind : std::uint8_t { Missing = 0, Loaded = 1, Error = 2 };

  Kind kind = Kind::Missing;
  std::string text{};

  static WalletStatus missing(std::string path) { return {Kind::Missing, std::move(path)}; }
  static WalletStatus loaded(std::string pubkey) { return {Kind::Loaded, std::move(pubkey)}; }
  static WalletStatus error(std::string message) { return {Kind::Error, std::move(message)}; }

  bool operator==(const WalletStatus&) const = default;
};

// One line of the trade list. fill_price, fee_sol and signature are only ever
// set on live records.
struct TradeRecord {
  std::optional<double> quoted_price{};  // USDT per SOL from the quote
  std::optional<double> fill_price{};    // USDT per SOL from the wallet's USDT change
  std::optional<double> fee_sol{};       // network fee of the landed transaction
  TradeStatus status{};
  std::string time{};                    // local "%H:%M:%S" when the command was taken
  std::optional<std::string> signature{};
  std::uint64_t id = 0;
  double size_sol = 0;
  TradeSide side = TradeSide::Sell;
  bool live = false;

  bool operator==(const TradeRecord&) const = default;
};

// The actor's published state. A default-built value is the empty state the
// channel starts with: no balances, wallet Missing with an empty path, empty
// texts and lists, zero numbers, both flags off.
struct TradeState {
  std::optional<double> sol_balance{};
  std::optional<double> usdt_balance{};
  WalletStatus wallet{};
  std::string rpc_url{};
  std::string jupiter_label{};
  std::string settings_path{};
  std::vector<std::string> errors{};  // config warnings, then at most one "balance: " line
  std::vector<TradeRecord> trades{};  // newest first, at most MAX_TRADE_RECORDS
  double live_today_sol = 0;
  double max_trade_sol = 0;
  double max_daily_sol = 0;
  std::uint16_t max_slippage_bps = 0;
  bool live = false;
  bool busy = false;

  bool operator==(const TradeState&) const = default;
};

// Commands to the trade actor, taken one at a time in arrival order.
struct Refresh {
  bool operator==(const Refresh&) const = default;
};

struct CreateWallet {
  bool operator==(const CreateWallet&) const = default;
};

struct SetLive {
  bool on = false;
  bool operator==(const SetLive&) const = default;
};

struct Trade {
  TradeSide side = TradeSide::Sell;
  double size_sol = 0;
  bool operator==(const Trade&) const = default;
};

using TradeCmd = std::variant<Refresh, CreateWallet, SetLive, Trade>;

// The capacity of the command channel.
inline constexpr std::size_t TRADE_CMD_CAPACITY = 16;

}  // namespace tolvane_core::trade
