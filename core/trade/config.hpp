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

#include <filesystem>
#include <string>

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

}  // namespace tolvane_core::trade::config
