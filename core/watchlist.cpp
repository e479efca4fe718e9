/*
 * Turns the watchlist file's JSON into assets and back, and saves changes to it under a lock.
 * Loading runs from the file's bytes through the strict parser to records, and a failure on the
 * way ends in the default list. An update takes the lock, stamps and reads the file, picks the
 * list to build on, applies the caller's change and replaces the file, in that order. No list or
 * stamp is kept here between calls: the caller holds both, and the stamp an update returns can
 * serve as `seen` in the next one.
 */
#include "core/watchlist.hpp"

#include <algorithm>
#include <system_error>

#include "core/trade/config.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::market {

namespace json = platform::json;
namespace stdfs = std::filesystem;
using platform::rt::Result;

// Found by the JSON reader for the slots of these types.
Result<void> read_value(json::Value v, JupToken& token) {
  return v.read_object(json::required("mint", token.mint), json::required("decimals", token.decimals),
                       json::required("name", token.name));
}

Result<void> read_value(json::Value v, Asset& asset) {
  return v.read_object(json::required("symbol", asset.symbol), json::optional("jupiter", asset.jupiter));
}

std::vector<Asset> default_watchlist() {
  // Nine decimals: 1 SOL is 1,000,000,000 of the token's smallest units.
  return {Asset{"SOL", JupToken{"So11111111111111111111111111111111111111112", 9, "Wrapped SOL"}}};
}

Result<stdfs::path> watchlist_path() {
  auto dir = trade::config::data_dir();
  if (!dir) return dir;
  return *dir / "watchlist.json";
}

Result<std::vector<Asset>> parse_watchlist(std::string_view text) {
  json::Parser parser;
  auto root = parser.parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  // The records own their strings, so they outlive both the parser and the text.
  return root->as<std::vector<Asset>>();
}

std::vector<Asset> load_watchlist(const stdfs::path& file) {
  auto text = platform::fs::read_file(file);
  // A failed read and a failed parse give the same list, so the caller cannot tell them apart.
  // update_watchlist needs that difference and calls parse_watchlist itself.
  if (!text) return default_watchlist();
  auto assets = parse_watchlist(*text);
  if (!assets) return default_watchlist();
  return std::move(*assets);
}

std::vector<Asset> load_watchlist() {
  auto file = watchlist_path();
  if (!file) return default_watchlist();
  return load_watchlist(*file);
}

std::optional<stdfs::file_time_type> watchlist_modified(const stdfs::path& file) {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing; the time it returns
  // then means nothing, so ec is tested first.
  const auto time = stdfs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return time;
}

std::optional<stdfs::file_time_type> watchlist_modified() {
  auto file = watchlist_path();
  if (!file) return std::nullopt;
  return watchlist_modified(*file);
}

std::string watchlist_json(const std::vector<Asset>& assets) {
  json::Ordered out = json::Ordered::array();
  for (const Asset& asset : assets) {
    json::Ordered entry = json::Ordered::object();
    // Keys are written in the order they are assigned, so moving these lines changes the file's
    // bytes.
    entry["symbol"] = asset.symbol;
    if (asset.jupiter) {
      json::Ordered token = json::Ordered::object();
      token["mint"] = asset.jupiter->mint;
      token["decimals"] = asset.jupiter->decimals;
      token["name"] = asset.jupiter->name;
      entry["jupiter"] = std::move(token);
    } else {
      // The reader takes null and a missing key alike, so the entry reads back as an equal Asset.
      entry["jupiter"] = nullptr;
    }
    out.push_back(std::move(entry));
  }
  return json::pretty(out);
}

Result<void> save_watchlist(const stdfs::path& file, const std::vector<Asset>& assets) {
  if (auto made = platform::fs::create_dirs(file.parent_path()); !made) return made;
  return platform::fs::write_file_atomic(file, watchlist_json(assets));
}

std::optional<platform::fs::FileStamp> watchlist_stamp(const stdfs::path& file) { return platform::fs::file_stamp(file); }

stdfs::path watchlist_lock_path(const stdfs::path& file) {
  stdfs::path lock = file;
  // Appends to the file name itself, where "/" would name a child of it. The lock needs its own
  // file because each save replaces the watchlist, and a lock on that would stay with the old one.
  lock += ".lock";
  return lock;
}

Result<WatchlistUpdate> update_watchlist(const stdfs::path& file, const std::vector<Asset>& followed,
                                         const std::optional<platform::fs::FileStamp>& seen,
                                         const WatchlistChange& change) {
  // The folder comes first because the lock file is created inside it.
  if (auto made = platform::fs::create_dirs(file.parent_path()); !made) return std::unexpected(std::move(made.error()));
  auto lock = platform::fs::lock_file(watchlist_lock_path(file));
  if (!lock) return std::unexpected(std::move(lock.error()));

  WatchlistUpdate update;
  update.records = followed;
  const auto found = watchlist_stamp(file);
  // Read also when unchanged: a file this process found unreadable must be
  // moved aside before it is written over.
  if (auto text = found ? platform::fs::read_file(file) : Result<std::string>(platform::rt::fail("missing"))) {
    if (auto records = parse_watchlist(*text)) {
      // Differing stamps mean the file changed since the caller last saw it, so its records win;
      // equal stamps keep `followed`. With `seen` empty and a file present the two differ, so the
      // file wins then too.
      if (found != seen) update.records = std::move(*records);
    } else {
      stdfs::path kept = file;
      kept += ".unreadable";
      std::error_code ec;
      stdfs::rename(file, kept, ec);
      if (ec) {
        update.keep_failed = ec.message();
      } else {
        update.kept_unreadable = std::move(kept);
      }
    }
  }
  // Runs after the base list is chosen, so both processes' edits survive: with `followed` [SOL], a
  // changed file [SOL, BTC] and an add of ETH, the result is [SOL, BTC, ETH].
  change(update.records);
  if (auto written = platform::fs::write_file_atomic(file, watchlist_json(update.records)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Taken while the lock is still held, so no other update can slip in between the write and the
  // stamp.
  update.stamp = watchlist_stamp(file);
  return update;
}

WatchlistChange add_to_watchlist(Asset asset) {
  // The closure owns its asset, so it can run after the caller's copy is gone. Symbols are
  // compared byte for byte: "btc" would not match "BTC".
  return [asset = std::move(asset)](std::vector<Asset>& records) {
    const bool listed = std::any_of(records.begin(), records.end(),
                                    [&](const Asset& record) { return record.symbol == asset.symbol; });
    if (!listed) records.push_back(asset);
  };
}

WatchlistChange remove_from_watchlist(std::string symbol) {
  return [symbol = std::move(symbol)](std::vector<Asset>& records) {
    std::erase_if(records, [&](const Asset& record) { return record.symbol == symbol; });
  };
}

Result<void> save_watchlist(const std::vector<Asset>& assets) {
  auto file = watchlist_path();
  if (!file) return std::unexpected(std::move(file.error()));
  return save_watchlist(*file, assets);
}

std::expected<std::string, std::string> normalize_symbol(std::string_view text) {
  const std::string trimmed = platform::text::trim_unicode(text);
  // A view into `trimmed`, which stays whole for the error message. " $btc" becomes "$btc", then
  // "btc", then "BTC"; a lone "$" ends up empty and gets the prompt to enter a symbol.
  std::string_view rest = trimmed;
  while (rest.starts_with('$')) rest.remove_prefix(1);
  const std::string symbol = platform::text::to_upper_unicode(rest);
  if (symbol.empty()) return std::unexpected("Enter a symbol, e.g. BTC");
  // Explicit ranges do not depend on the locale, and bytes of non-ASCII letters fall outside them.
  const bool ticker = symbol.size() <= 15 && std::all_of(symbol.begin(), symbol.end(), [](char c) {
                        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                      });
  if (!ticker) return std::unexpected("\"" + trimmed + "\" is not a ticker symbol");
  // Tested after upper-casing, so "$usdt" is caught as well.
  if (symbol == "USDT") return std::unexpected("USDT is the quote currency; every asset is priced in it");
  return symbol;
}

}  // namespace tolvane_core::market
