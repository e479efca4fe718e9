/*
 * Decides whether anyone but a file's owner may read it, and names the first such reader. Both
 * overloads of readers_other_than_owner take the mode, owner and group from a stat call and the
 * raw access list from an extended attribute, then hand them to readers_from_mode_and_acl, which
 * works on those values alone and touches the system just to look up names. An empty optional
 * means no other reader was found; a failed stat, an unreadable list or an unknown format is an
 * error, so a caller can't mistake it for a private file.
 */
#include "core/trade/file_access.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/text/text.hpp"

namespace tolvane_core::trade {

namespace {

constexpr const char* ACL_ATTRIBUTE = "system.posix_acl_access";

// The kernel's layout of that attribute: a little-endian 32-bit version (2),
// then entries of tag (16 bits), permissions (16 bits) and id (32 bits).
constexpr std::uint32_t ACL_VERSION = 2;
constexpr std::uint16_t ACL_USER = 0x02;
constexpr std::uint16_t ACL_GROUP_OBJ = 0x04;
constexpr std::uint16_t ACL_GROUP = 0x08;
constexpr std::uint16_t ACL_MASK = 0x10;
constexpr std::uint16_t ACL_READ = 0x04;

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

// Assembles the value from the last byte down, so the result doesn't depend on the machine's byte
// order or the alignment of the span: the bytes 02 00 00 00 give 2.
std::uint32_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

// A group without an entry, or one whose entry doesn't fit the buffer, is shown by its number, so
// a failed lookup never hides a reader.
std::string group_name(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

std::string user_name(uid_t uid) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string os_error(int error) { return std::strerror(error); }

// The access-list attribute's bytes through `get` (getxattr or fgetxattr);
// empty when the file has none or its file system keeps none.
template <class Get>
platform::rt::Result<std::vector<std::uint8_t>> acl_bytes(Get get) {
  // 256 bytes hold the version and 31 entries, so one call is normally enough.
  std::vector<std::uint8_t> bytes(256);
  for (;;) {
    ssize_t size = get(bytes.data(), bytes.size());
    if (size >= 0) {
      bytes.resize(static_cast<std::size_t>(size));
      return bytes;
    }
    // No list is a normal answer: the mode alone then decides.
    if (errno == ENODATA || errno == ENOTSUP) return std::vector<std::uint8_t>();
    if (errno != ERANGE) return platform::rt::fail(os_error(errno));
    // With size 0 the call just reports the length. The list may grow before the next read, so 64
    // spare bytes are added and the loop tries again.
    ssize_t needed = get(nullptr, 0);
    if (needed < 0) return platform::rt::fail(os_error(errno));
    bytes.resize(static_cast<std::size_t>(needed) + 64);
  }
}

platform::rt::Result<std::optional<std::string>> readers_of(const struct stat& st,
                                                            platform::rt::Result<std::vector<std::uint8_t>> acl) {
  if (!acl) return platform::rt::fail(acl.error().context("cannot read the access list"));
  return readers_from_mode_and_acl(st.st_mode, st.st_uid, st.st_gid, *acl);
}

}  // namespace

platform::rt::Result<std::optional<std::string>> readers_from_mode_and_acl(mode_t mode, uid_t owner, gid_t group,
                                                                           std::span<const std::uint8_t> acl) {
  if (mode & S_IROTH) return std::optional<std::string>("Everyone can read it");
  if (acl.empty()) {
    if (mode & S_IRGRP) return std::optional<std::string>(fmt::format("group {} can read it", group_name(group)));
    return std::optional<std::string>();
  }

  // After the 4-byte version come whole 8-byte entries: 28 bytes is three entries, 30 bytes is an
  // error. This check also keeps each subspan below within bounds.
  if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || little_endian(acl.first(4)) != ACL_VERSION) {
    return platform::rt::fail("the file's access list is not in a known format");
  }
  std::vector<AclEntry> entries;
  std::optional<std::uint16_t> mask;
  for (std::size_t at = 4; at < acl.size(); at += 8) {
    AclEntry entry{static_cast<std::uint16_t>(little_endian(acl.subspan(at, 2))),
                   static_cast<std::uint16_t>(little_endian(acl.subspan(at + 2, 2))),
                   little_endian(acl.subspan(at + 4, 4))};
    // The mask may stand after entries it limits, so all entries are collected before any is
    // judged.
    if (entry.tag == ACL_MASK) mask = entry.perm;
    entries.push_back(entry);
  }
  // The mask caps everyone but the owner and the others.
  auto reads = [&](const AclEntry& entry) { return (entry.perm & mask.value_or(0xffff) & ACL_READ) != 0; };
  // Once a list exists, the owning group's right comes from its own entry, because the mode's
  // group bits then show the mask. For example, permissions 6 under mask 0 grant nothing, while
  // under mask 4 they grant reading.
  for (const auto& entry : entries) {
    if (entry.tag == ACL_GROUP_OBJ && reads(entry)) {
      return std::optional<std::string>(fmt::format("group {} can read it", group_name(group)));
    }
  }
  for (const auto& entry : entries) {
    if (entry.tag == ACL_GROUP && reads(entry)) {
      return std::optional<std::string>(fmt::format("group {} can read it", group_name(entry.id)));
    }
  }
  for (const auto& entry : entries) {
    // An entry naming the owner adds no other reader.
    if (entry.tag == ACL_USER && entry.id != owner && reads(entry)) {
      return std::optional<std::string>(fmt::format("user {} can read it", user_name(entry.id)));
    }
  }
  return std::optional<std::string>();
}

platform::rt::Result<std::optional<std::string>> readers_other_than_owner(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::rt::fail(os_error(errno));
  return readers_of(st, acl_bytes([fd](void* out, std::size_t size) {
    return ::fgetxattr(fd, ACL_ATTRIBUTE, out, size);
  }));
}

platform::rt::Result<std::optional<std::string>> readers_other_than_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return platform::rt::fail(fmt::format("{}: {}", path.string(), os_error(errno)));
  auto readers = readers_of(st, acl_bytes([&path](void* out, std::size_t size) {
    return ::getxattr(path.c_str(), ACL_ATTRIBUTE, out, size);
  }));
  if (!readers) return platform::rt::fail(readers.error().context(path.string()));
  return readers;
}

std::string restrict_command(const std::filesystem::path& path) {
  return "chmod 600 " + platform::text::shell_quote(path.string());
}

}  // namespace tolvane_core::trade
