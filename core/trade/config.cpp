/*
 * Works out folders from an Environment and hands back paths or an error. The overloads without an
 * argument read the process's own values; those with one work on what they are given. data_dir
 * runs init_data_dir behind a once flag, and the file paths are built on its stored result, so any
 * move of the old folder is settled before a file path is returned.
 */
#include "core/trade/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/log/log.hpp"

namespace tolvane_core::trade::config {

namespace {

namespace stdfs = std::filesystem;
using platform::rt::fail;

constexpr std::string_view target = "tolvane_core::trade::config";

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Asks for the real user's entry with a buffer of the size sysconf suggests, or 16384 bytes when
// it gives none. ERANGE means too small, so the buffer doubles while it is below 1048576 bytes;
// 16384 gets there in six steps. Any other failure gives an empty string. pw_dir can point into
// the buffer, so it is copied into the result before the buffer goes.
std::string password_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return "";
    return found->pw_dir;
  }
}

std::optional<stdfs::path> absolute(const std::string& text) {
  if (text.empty()) return std::nullopt;
  stdfs::path path(text);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The local application-data folder.
Result<stdfs::path> local_data_dir(const Environment& env) {
  if (auto xdg = absolute(env.xdg_data_home)) return *xdg;
  auto home = home_dir(env);
  if (!home) {
    return fail(
        "the data folder is unknown: XDG_DATA_HOME is not an absolute path and no absolute home folder is known "
        "(HOME, password database)");
  }
  return *home / ".local" / "share";
}

// "An entry exists": its metadata can be read. A file counts as well as a
// folder; a broken link or a denied lookup counts as absent.
bool entry_exists(const stdfs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Environment Environment::current() {
  return Environment{env_value("HOME"), env_value("XDG_DATA_HOME"), password_database_home()};
}

Result<stdfs::path> home_dir(const Environment& env) {
  if (auto home = absolute(env.home)) return *home;
  if (auto home = absolute(env.passwd_home)) return *home;
  return fail("the home folder is unknown: neither HOME nor the password database gives an absolute path");
}

Result<stdfs::path> home_dir() { return home_dir(Environment::current()); }

Result<stdfs::path> old_config_dir(const Environment& env) {
  auto home = home_dir(env);
  if (!home) return home;
  return *home / ".config" / "quarnel";
}

Result<stdfs::path> old_config_dir() { return old_config_dir(Environment::current()); }

Result<stdfs::path> init_data_dir(const Environment& env) {
  auto local = local_data_dir(env);
  if (!local) return local;
  const stdfs::path fresh = *local / "Pellinor";
  // An existing new folder wins even when the old one is there too; the two are not merged.
  if (entry_exists(fresh)) return fresh;

  auto old = old_config_dir(env);
  // An unknown home is no error here: an absolute XDG_DATA_HOME may already have given a usable
  // folder.
  if (!old || !entry_exists(*old)) return fresh;

  // The local application-data folder may not exist yet on a new account;
  // without it the rename could never succeed.
  std::error_code error;
  stdfs::create_directories(*local, error);
  // rename cannot move between file systems; that failure, like any other, leaves the old folder
  // in place. errno is read at once, before another call can change it.
  if (!error && std::rename(old->c_str(), fresh.c_str()) != 0) error = std::error_code(errno, std::generic_category());
  if (error) {
    platform::log::warn(target, "could not move {} to {}: {}; still using it", old->string(), fresh.string(),
                        error.message());
    return *old;
  }
  platform::log::info(target, "moved {} to {}", old->string(), fresh.string());
  return fresh;
}

Result<stdfs::path> data_dir() {
  static std::once_flag once;
  static Result<stdfs::path> resolved;
  // An error is stored like a success, so a later change of the environment has no effect in this
  // process.
  std::call_once(once, [] { resolved = init_data_dir(Environment::current()); });
  return resolved;
}

Result<stdfs::path> trade_config_path() {
  auto dir = data_dir();
  if (!dir) return dir;
  return *dir / "trade.toml";
}

Result<stdfs::path> daily_usage_path() {
  auto dir = data_dir();
  if (!dir) return dir;
  return *dir / "daily.json";
}

}  // namespace tolvane_core::trade::config
