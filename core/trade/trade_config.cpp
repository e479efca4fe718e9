// trade.toml: read once at start, never written. Whatever is wrong with the
// file, the result is usable settings plus warnings that say what was done.
#include <toml++/toml.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/trade/config.hpp"
#include "core/trade/file_access.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::trade::config {

namespace {

namespace fs = std::filesystem;

// Feeds only the "unknown field" message; Mapper::field does the matching with its own
// comparisons. A key added there has to be added here too, or the message will not offer it.
constexpr std::string_view FIELDS[] = {"keypair_path",     "rpc_url",
                                       "max_trade_sol",    "max_daily_sol",
                                       "max_slippage_bps", "max_priority_fee_lamports",
                                       "jupiter_api_key",  "jupiter_rpm"};

std::string expected_fields() {
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < std::size(FIELDS); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", FIELDS[i]);
  }
  return out;
}

// How a TOML value is named in a type error: "integer `5`", "floating point
// `50.5`", "string \"x\"", "boolean `true`", "map", "sequence", "datetime".
std::string describe(const toml::node& node) {
  if (auto v = node.as_integer()) return fmt::format("integer `{}`", v->get());
  if (auto v = node.as_floating_point()) return fmt::format("floating point `{}`", platform::text::shortest(v->get()));
  if (auto v = node.as_string()) return fmt::format("string \"{}\"", v->get());
  if (auto v = node.as_boolean()) return fmt::format("boolean `{}`", v->get() ? "true" : "false");
  if (node.is_table()) return "map";
  if (node.is_array()) return "sequence";
  // The other TOML types are handled above, so what is left is a date, a time or both together.
  return "datetime";
}

// The same without the value, for a value that may be a secret.
std::string describe_kind(const toml::node& node) {
  if (node.is_integer()) return "integer";
  if (node.is_floating_point()) return "floating point";
  if (node.is_string()) return "string";
  if (node.is_boolean()) return "boolean";
  if (node.is_table()) return "map";
  if (node.is_array()) return "sequence";
  return "datetime";
}

// Applies the file's keys to a config one at a time. It holds references, so the config and the
// flag must outlive it, and a key that is refused leaves both as they were.
struct Mapper {
  TradeConfig& config;
  bool& file_set_key;

  platform::rt::Result<void> field(std::string_view key, const toml::node& node) {
    auto type_error = [&](std::string_view expected) {
      // The API key's value stays out of the message: it is shown in the
      // window's warnings.
      auto what = key == "jupiter_api_key" ? describe_kind(node) : describe(node);
      return platform::rt::fail(fmt::format("invalid type: {}, expected {} for key `{}`", what, expected, key));
    };
    auto range_error = [&](std::int64_t v, std::string_view expected) {
      return platform::rt::fail(fmt::format("invalid value: integer `{}`, expected {} for key `{}`", v, expected, key));
    };
    if (key == "keypair_path" || key == "rpc_url" || key == "jupiter_api_key") {
      auto s = node.as_string();
      if (!s) return type_error("a string");
      if (key == "keypair_path") {
        config.keypair_path = fs::path(s->get());
      } else if (key == "rpc_url") {
        config.rpc_url = s->get();
      } else {
        config.jupiter_api_key = s->get();
        // Set as soon as the key is read, although a later field may still fail. load_trade_config
        // clears the flag when that happens, since the parsed settings are then dropped.
        file_set_key = true;
      }
      return {};
    }
    if (key == "max_trade_sol" || key == "max_daily_sol") {
      double value = 0;
      // Both number forms are taken, so `max_trade_sol = 1` means the same as `1.0`. There is no
      // range check here: negative values, and the nan and inf that TOML allows, pass through to
      // load_trade_config.
      if (auto f = node.as_floating_point()) {
        value = f->get();
      } else if (auto i = node.as_integer()) {
        value = static_cast<double>(i->get());
      } else {
        return type_error("f64");
      }
      (key == "max_trade_sol" ? config.max_trade_sol : config.max_daily_sol) = value;
      return {};
    }
    // Null when the node is not an integer. An unknown key gets this far too, so each branch tests
    // the pointer only after its key has matched; testing it first would report a misspelt key as
    // a wrong type.
    auto i = node.as_integer();
    if (key == "max_slippage_bps") {
      if (!i) return type_error("u16");
      // Must come before the cast, which would wrap 65537 to 1 and accept it as a very strict
      // limit.
      if (i->get() < 0 || i->get() > 65535) return range_error(i->get(), "u16");
      config.max_slippage_bps = static_cast<std::uint16_t>(i->get());
      return {};
    }
    if (key == "max_priority_fee_lamports") {
      if (!i) return type_error("u64");
      // TOML integers are signed 64-bit, so there is no upper end to test. Unchecked, -1 would
      // turn into the largest u64.
      if (i->get() < 0) return range_error(i->get(), "u64");
      config.max_priority_fee_lamports = static_cast<std::uint64_t>(i->get());
      return {};
    }
    if (key == "jupiter_rpm") {
      if (!i) return type_error("u32");
      if (i->get() < 0 || i->get() > 4294967295LL) return range_error(i->get(), "u32");
      config.jupiter_rpm = static_cast<std::uint32_t>(i->get());
      return {};
    }
    return platform::rt::fail(fmt::format("unknown field `{}`, {}", key, expected_fields()));
  }
};

// The file's settings over the defaults; fails with the reader's message.
platform::rt::Result<TradeConfig> parse_trade_toml(std::string_view text, const TradeConfig& defaults,
                                                   bool& file_set_key) {
  toml::table table;
  // A syntax error arrives as an exception and is turned into a Result here, with its position, so
  // callers have one way to handle a bad file.
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return platform::rt::fail(fmt::format("{} at line {}, column {}", e.description(), where.line, where.column));
  }
  // Starts from a copy of the defaults, so a key the file leaves out keeps its default value.
  TradeConfig config = defaults;
  Mapper mapper{config, file_set_key};
  for (auto&& [key, node] : table) {
    auto ok = mapper.field(key.str(), node);
    // One bad key refuses the whole file, so its other settings are not applied without it.
    if (!ok) return platform::rt::fail(ok.error());
  }
  return config;
}

// "~" as the first whole component stands for the home folder.
fs::path expand_home(const fs::path& path, const std::optional<fs::path>& home) {
  // With the home folder /home/u, "~/keys/a.json" becomes /home/u/keys/a.json. "~u/a.json" stays
  // as it is, because its first component is "~u", and so does any path when the home folder is
  // unknown.
  auto it = path.begin();
  if (it == path.end() || it->native() != "~" || !home) return path;
  fs::path out = *home;
  for (++it; it != path.end(); ++it) out /= *it;
  return out;
}

// The part of `path` below `dir`, when `dir` is a whole leading part of it.
std::optional<fs::path> below(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    // Whole components are compared, not text, so /a/bc does not count as lying below /a/b.
    if (p == path.end() || *p != *d) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// Nothing at the path at all; a file that is there but cannot be looked at is
// not missing.
bool is_missing(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a link to nowhere counts as present and its failed read is
  // reported. ENOTDIR means that a parent in the path is not a folder, so nothing can exist there.
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Whether anything can be looked at there (links followed).
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string limit_warning(std::string_view key, double value, double limit) {
  return fmt::format("{} = {} is above the hard limit; using {}", key, platform::text::shortest(value),
                     platform::text::shortest(limit));
}

}  // namespace

TradeConfig TradeConfig::defaults() {
  TradeConfig config;
  // When the data folder cannot be found, the path keeps the value TradeConfig starts with and the
  // reason is dropped here; load_trade_config reports it.
  if (auto dir = data_dir()) config.keypair_path = *dir / "hot-wallet.json";
  config.rpc_url = std::string(DEFAULT_RPC_URL);
  return config;
}

// Builds the settings in layers: defaults, then the file, then the environment's API key. The
// limits are checked last, on the values that will be used, so a default above a hard limit is cut
// as well. Problems become warnings in the order they are met, and the caller gets a config in
// each case.
LoadedTradeConfig load_trade_config(const TradeConfigSources& sources, const TradeConfig& defaults) {
  LoadedTradeConfig out{defaults, {}};
  auto& config = out.config;
  auto& warnings = out.warnings;
  bool file_set_key = false;
  const std::string shown = sources.path.string();

  // A file that does not exist is a normal case and gives the defaults without a warning.
  if (!is_missing(sources.path)) {
    auto text = platform::fs::read_file(sources.path);
    if (!text) {
      // The user's limits may be stricter than the defaults: say so rather
      // than loosen them without a word.
      warnings.push_back(fmt::format("{} could not be read, using defaults: {:#}", shown, text.error()));
    } else if (!platform::text::is_valid_utf8(*text)) {
      warnings.push_back(fmt::format("{} could not be read, using defaults: it is not valid UTF-8 text", shown));
    } else if (auto parsed = parse_trade_toml(*text, defaults, file_set_key)) {
      config = std::move(*parsed);
    } else {
      file_set_key = false;
      warnings.push_back(fmt::format("{} is invalid, using defaults: {}", shown, parsed.error().message));
    }
  }

  // Has to happen before the comparison with the old folder, because a path that still starts with
  // "~" would not match an absolute one.
  config.keypair_path = expand_home(config.keypair_path, sources.home);

  if (sources.old_dir && sources.data_dir) {
    if (auto rest = below(config.keypair_path, *sources.old_dir)) {
      // The path is changed only when nothing can be looked at in the old place, so a key file
      // that still works from there stays in use.
      if (!metadata_readable(config.keypair_path)) {
        config.keypair_path = *sources.data_dir / *rest;
        warnings.push_back(fmt::format(
            "keypair_path points into the old ~/.config/quarnel folder; using {} (update trade.toml)",
            config.keypair_path.string()));
      }
    }
  }

  // The environment wins over the file. file_set_key stays set, because the file still holds a key
  // and the check on its readers below still matters.
  if (sources.env_api_key) config.jupiter_api_key = *sources.env_api_key;

  if (file_set_key) {
    // The outer test is whether the file's access could be found out, the inner one whether there
    // are other readers. If it could not be found out, no warning is given.
    if (auto readers = readers_other_than_owner(sources.path); readers && *readers) {
      warnings.push_back(fmt::format("{} holds your Jupiter API key and other users can read it ({}); run: {}", shown,
                                     **readers, restrict_command(sources.path)));
    }
  }

  // The warning comes before the assignment because it shows the value that was asked for. An
  // infinite limit is cut here, but NaN compares false with everything and falls through to the
  // check further down.
  if (config.max_trade_sol > HARD_MAX_TRADE_SOL) {
    warnings.push_back(limit_warning("max_trade_sol", config.max_trade_sol, HARD_MAX_TRADE_SOL));
    config.max_trade_sol = HARD_MAX_TRADE_SOL;
  }
  if (config.max_daily_sol > HARD_MAX_DAILY_SOL) {
    warnings.push_back(limit_warning("max_daily_sol", config.max_daily_sol, HARD_MAX_DAILY_SOL));
    config.max_daily_sol = HARD_MAX_DAILY_SOL;
  }
  if (config.max_slippage_bps > HARD_MAX_SLIPPAGE_BPS) {
    warnings.push_back(fmt::format("max_slippage_bps = {} is above the hard limit; using {}", config.max_slippage_bps,
                                   HARD_MAX_SLIPPAGE_BPS));
    config.max_slippage_bps = HARD_MAX_SLIPPAGE_BPS;
  }
  if (config.max_priority_fee_lamports > HARD_MAX_PRIORITY_FEE_LAMPORTS) {
    warnings.push_back(fmt::format("max_priority_fee_lamports = {} is above the hard limit; using {}",
                                   config.max_priority_fee_lamports, HARD_MAX_PRIORITY_FEE_LAMPORTS));
    config.max_priority_fee_lamports = HARD_MAX_PRIORITY_FEE_LAMPORTS;
  }

  // NaN needs its own test, since `NaN < 0` is false.
  const bool bad_trade = std::isnan(config.max_trade_sol) || config.max_trade_sol < 0;
  const bool bad_daily = std::isnan(config.max_daily_sol) || config.max_daily_sol < 0;
  // One bad limit sets both to zero: a trade limit of 1 with a daily limit of -5 ends as 0 and 0,
  // so the limit that was valid does not keep trading open.
  if (bad_trade || bad_daily) {
    warnings.push_back("negative or invalid SOL limits; trading disabled");
    config.max_trade_sol = 0;
    config.max_daily_sol = 0;
  }
  return out;
}

LoadedTradeConfig load_trade_config() {
  TradeConfigSources sources;
  const auto dir = data_dir();
  // Without a data folder there is no file to read: the defaults, with the
  // reason, rather than a trade.toml from wherever the process started.
  if (!dir) {
    LoadedTradeConfig out{TradeConfig::defaults(), {}};
    // This branch returns before the other overload runs, so it has to apply the environment's key
    // itself.
    if (const char* key = std::getenv("JUPITER_API_KEY"); key && platform::text::is_valid_utf8(key)) {
      out.config.jupiter_api_key = key;
    }
    out.warnings.push_back(fmt::format("trade.toml could not be read, using defaults: {:#}", dir.error()));
    return out;
  }
  sources.path = *dir / "trade.toml";
  sources.data_dir = *dir;
  // Both folders are optional. If one cannot be found its field stays empty, and the step that
  // needs it is skipped.
  if (auto home = home_dir()) sources.home = *home;
  if (auto old = old_config_dir()) sources.old_dir = *old;
  // The text is copied into a string, as getenv's pointer may stop being valid when the
  // environment changes. A key that is not valid UTF-8 is ignored, which leaves the file's key in
  // force.
  if (const char* key = std::getenv("JUPITER_API_KEY"); key && platform::text::is_valid_utf8(key)) {
    sources.env_api_key = std::string(key);
  }
  return load_trade_config(sources, TradeConfig::defaults());
}

}  // namespace tolvane_core::trade::config
