// Who besides the owner can read a file: the check behind the warnings about
// key files that other users of the machine could read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/rt/error.hpp"

namespace tolvane_core::trade {

// Nothing when only the owner can read the file; otherwise a text naming the
// first other reader found: "Everyone can read it" (the others' read bit) or
// "group NAME can read it" (the group's read bit). An error when the file's
// metadata cannot be read.
platform::rt::Result<std::optional<std::string>> readers_other_than_owner(const std::filesystem::path& path);

// The shell command that leaves the file readable by its owner only.
std::string restrict_command(const std::filesystem::path& path);

}  // namespace tolvane_core::trade
