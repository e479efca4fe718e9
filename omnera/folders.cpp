/*
 * Works out the data folders from the environment, with the password database as the last source,
 * each folder built on the one before so that an absent result passes upward, and names the
 * processor from compiler macros.
 */
#include "omnera/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace omnera {

namespace {

std::optional<std::string> home_folder() {
  // An empty or relative HOME is treated like an unset one, and the lookup goes on.
  if (auto home = env_var("HOME"); home && !home->empty() && home->front() == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives return value 0 with `found` null, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    // pw_dir points into `buffer`, so the text is copied out before returning.
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> local_data_folder() {
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  if (auto home = home_folder()) return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> shared_data_folder() {
  auto local = local_data_folder();
  if (!local) return std::nullopt;
  return *local / "hallicor";
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}


}  // namespace omnera
