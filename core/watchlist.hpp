// The followed assets and their file, watchlist.json, shared by the window
// and the assistant server; and the normalisation of a typed symbol.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/rt/error.hpp"

namespace tolvane_core::market {

struct JupToken {
  std::string mint;        // Base58 mint address, the aggregator's "id"
  std::uint8_t decimals = 0;
  std::string name;

  bool operator==(const JupToken&) const = default;
};

struct Asset {
  std::string symbol;
  std::optional<JupToken> jupiter;

  bool operator==(const Asset&) const = default;
};

// The list a missing or unreadable file stands for: SOL with the wrapped SOL
// token.
std::vector<Asset> default_watchlist();

// The data folder joined with "watchlist.json"; fails when the data folder is
// unknown.
platform::rt::Result<std::filesystem::path> watchlist_path();

// The strict reading of the file's text: one array of objects, "symbol" a
// string, "jupiter" missing, null or a token with "mint", "decimals" (0 to
// 255) and "name"; other keys skipped; a key given twice, anything after the
// array, or text that is not UTF-8 fails. Entries stay as written (symbols
// are not normalised, duplicates are kept).
platform::rt::Result<std::vector<Asset>> parse_watchlist(std::string_view text);

// The records in file order, or the default list when the file is missing or
// unreadable in any way. Logs nothing and never writes the file.
std::vector<Asset> load_watchlist();
std::vector<Asset> load_watchlist(const std::filesystem::path& file);

// The file's last-modification time; nothing when it cannot be read. Only
// compared for equality, to notice another process's save.
std::optional<std::filesystem::file_time_type> watchlist_modified();
std::optional<std::filesystem::file_time_type> watchlist_modified(const std::filesystem::path& file);

// What tells this version of the file from the next save's (inode, size
// and times to the nanosecond); nothing when it cannot be read.
std::optional<platform::fs::FileStamp> watchlist_stamp(const std::filesystem::path& file);

// The lock file beside the watchlist file that every save holds:
// "watchlist.json.lock".
std::filesystem::path watchlist_lock_path(const std::filesystem::path& file);

// The file's bytes: a two-space pretty-printed array, "symbol" then
// "jupiter" (null without a token), "mint", "decimals", "name"; no line feed
// at the end; an empty list is "[]".
std::string watchlist_json(const std::vector<Asset>& assets);

// Creates the file's folder with any missing parents and replaces the file
// in one step, so the other process re-reading it on a changed modification
// time never sees a half-written list (and never falls back to the default
// list and saves that over the user's).
platform::rt::Result<void> save_watchlist(const std::vector<Asset>& assets);
platform::rt::Result<void> save_watchlist(const std::filesystem::path& file, const std::vector<Asset>& assets);

// One command's change to the list: applied to whatever the file holds when
// the save runs.
using WatchlistChange = std::function<void(std::vector<Asset>&)>;

struct WatchlistUpdate {
  std::vector<Asset> records;                    // what the file now holds
  std::optional<platform::fs::FileStamp> stamp;  // of the file as written
  // A file that did not read was moved aside to this path before being
  // replaced; or the reason it could not be.
  std::optional<std::filesystem::path> kept_unreadable;
  std::optional<std::string> keep_failed;
};

// A save as a read-modify-write that never writes one process's list over
// another's: under the lock beside the file, the list the file holds when it
// changed since `seen` (another process saved meanwhile), else `followed`,
// gets `change` and is written back in one step. A file there that does not
// read (a slip in a hand edit) is first moved to "watchlist.json.unreadable"
// beside it, and `followed` takes its place. The folder is created with any
// missing parents.
platform::rt::Result<WatchlistUpdate> update_watchlist(const std::filesystem::path& file,
                                                       const std::vector<Asset>& followed,
                                                       const std::optional<platform::fs::FileStamp>& seen,
                                                       const WatchlistChange& change);

// The changes of an add and a remove: append the asset unless the list has
// its symbol already; drop every entry with that symbol.
WatchlistChange add_to_watchlist(Asset asset);
WatchlistChange remove_from_watchlist(std::string symbol);

// A typed text made a ticker symbol: white space trimmed, leading "$" signs
// dropped, upper-cased; at most 15 bytes of ASCII letters and digits, and not
// the quote currency. Otherwise the message for the user.
std::expected<std::string, std::string> normalize_symbol(std::string_view text);

}  // namespace tolvane_core::market
