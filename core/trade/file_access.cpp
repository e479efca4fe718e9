#include "core/trade/file_access.hpp"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/text/text.hpp"

namespace tolvane_core::trade {

namespace {

std::string group_name(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

}  // namespace

platform::rt::Result<std::optional<std::string>> readers_other_than_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return platform::rt::fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  if (st.st_mode & S_IROTH) return std::optional<std::string>("Everyone can read it");
  if (st.st_mode & S_IRGRP) return std::optional<std::string>(fmt::format("group {} can read it", group_name(st.st_gid)));
  return std::optional<std::string>();
}

std::string restrict_command(const std::filesystem::path& path) {
  return "chmod 600 " + platform::text::shell_quote(path.string());
}

}  // namespace tolvane_core::trade
