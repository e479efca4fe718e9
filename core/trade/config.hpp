// Where the application keeps its own files: the data folder, worked out once
// per process, and the paths of the files in it.
//
// The folder is "Pellinor" under the local application-data folder
// ($XDG_DATA_HOME when it is an absolute path, else ~/.local/share). The
// first resolution in a process moves the folder of an earlier release,
// ~/.config/quarnel, there when only that one exists; if the move fails the
// old folder stays in use. Nothing here creates the data folder: whoever
// writes the first file into it does.
//
// Without an absolute home folder (HOME, else the password database) and
// without an absolute XDG_DATA_HOME there is no data folder at all, rather
// than one relative to wherever the process was started: keys, limits and the
// watchlist must never land in the current folder. Every path function then
// gives the error, and every read or write in the folder fails with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/error.hpp"

namespace tolvane_core::trade::config {

using platform::rt::Result;

// The values the folders are worked out from, so tests can point them at
// temporary folders. Empty means unset.
struct Environment {
  std::string home;           // $HOME
  std::string xdg_data_home;  // $XDG_DATA_HOME
  std::string passwd_home;    // the current user's home in the password database

  // The process's own values.
  static Environment current();
};

// The user's home folder: HOME when absolute, else the password database's
// entry when absolute.
Result<std::filesystem::path> home_dir(const Environment& env);
Result<std::filesystem::path> home_dir();

// The earlier release's folder, <home>/.config/quarnel.
Result<std::filesystem::path> old_config_dir(const Environment& env);
Result<std::filesystem::path> old_config_dir();

// One resolution of the data folder against `env`, moving the old folder when
// only it exists (logs "moved {} to {}" or "could not move {} to {}: {}; still
// using it"). data_dir runs this once per process with Environment::current().
Result<std::filesystem::path> init_data_dir(const Environment& env);

// The data folder of this process: resolved on the first call (other callers
// wait for it), the same value for the rest of the process.
Result<std::filesystem::path> data_dir();

// The data folder joined with "trade.toml" and "daily.json".
Result<std::filesystem::path> trade_config_path();
Result<std::filesystem::path> daily_usage_path();

// The trading desk's settings, from trade.toml in the data folder. The user
// writes that file by hand; the application only reads it, once, at start.
struct TradeConfig {
  std::filesystem::path keypair_path;  // the hot wallet's key file
  std::string rpc_url;                 // Solana JSON-RPC endpoint
  double max_trade_sol = 1.0;
  double max_daily_sol = 5.0;
  std::uint16_t max_slippage_bps = 50;
  std::uint64_t max_priority_fee_lamports = 100'000;
  std::optional<std::string> jupiter_api_key;
  std::optional<std::uint32_t> jupiter_rpm;

  // The defaults; the key file's default follows the data folder (an empty
  // path while the data folder is unresolved, which the wallet code refuses).
  static TradeConfig defaults();

  bool operator==(const TradeConfig&) const = default;
};

inline constexpr double HARD_MAX_TRADE_SOL = 10.0;
inline constexpr double HARD_MAX_DAILY_SOL = 50.0;
inline constexpr std::uint16_t HARD_MAX_SLIPPAGE_BPS = 300;
inline constexpr std::uint64_t HARD_MAX_PRIORITY_FEE_LAMPORTS = 1'000'000;

inline constexpr std::string_view DEFAULT_RPC_URL = "https://api.mainnet-beta.solana.com";

struct LoadedTradeConfig {
  TradeConfig config;
  std::vector<std::string> warnings;  // in the order they arose
};

// What load_trade_config reads from outside, so tests can supply it.
struct TradeConfigSources {
  std::filesystem::path path;                       // trade.toml
  std::optional<std::string> env_api_key;           // JUPITER_API_KEY, when set and valid Unicode
  std::optional<std::filesystem::path> home;        // for a leading "~"
  std::optional<std::filesystem::path> old_dir;     // the earlier release's folder
  std::optional<std::filesystem::path> data_dir;    // where keys under old_dir move to
};

// Reads trade.toml and returns usable settings whatever happens: a missing
// file gives the defaults silently; an unreadable or invalid one gives the
// defaults and says why in the warnings; values above the hard limits are
// cut down with a warning. Never fails, logs nothing.
LoadedTradeConfig load_trade_config();
LoadedTradeConfig load_trade_config(const TradeConfigSources& sources, const TradeConfig& defaults);

}  // namespace tolvane_core::trade::config
