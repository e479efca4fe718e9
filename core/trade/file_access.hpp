// Who besides the owner can read a file: the check behind the refusal of key
// files, and the warnings about settings files, that other users of the
// machine could read.
//
// Two things grant reading: the mode's group and other bits, and a POSIX
// access list (the system.posix_acl_access attribute) with entries for named
// users and groups. With an access list the mode's group bits are its mask,
// which caps every named entry and the owning group; `chmod 600` therefore
// clears the mask and leaves only the owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/rt/error.hpp"

namespace tolvane_core::trade {

// Nothing when only the owner can read the file; otherwise a text naming the
// first other reader found: "Everyone can read it" (the others' read right),
// "group NAME can read it" (the owning group or a named group) or "user NAME
// can read it" (a named user). An error when the file's metadata or access
// list cannot be read. Links are followed.
platform::rt::Result<std::optional<std::string>> readers_other_than_owner(const std::filesystem::path& path);
// The same for a file already open.
platform::rt::Result<std::optional<std::string>> readers_other_than_owner(int fd);

// The decision itself, from the file's mode, owner, group and the bytes of its
// access-list attribute (empty when it has none). An error when those bytes
// are not an access list.
platform::rt::Result<std::optional<std::string>> readers_from_mode_and_acl(mode_t mode, uid_t owner, gid_t group,
                                                                           std::span<const std::uint8_t> acl);

// The shell command that leaves the file readable by its owner only.
std::string restrict_command(const std::filesystem::path& path);

}  // namespace tolvane_core::trade
