// The file operations every part of the system uses. Every file the program
// writes goes through write_file_atomic, so another process (the window and
// the assistant server share the data folder) reading the file at any moment
// sees either the old bytes or the new ones, never a mix or an empty file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/rt/error.hpp"

namespace platform::fs {

// Replaces the file at `path` with `bytes` in one step: the bytes go to a
// temporary file in the same folder, are flushed to the disk, and the
// temporary file is renamed over the target. A file that existed keeps its
// permission bits; a new one gets the usual 0666 less the umask (0644 under
// the common umask 022). On failure the target is untouched and the
// temporary file is gone. The folder must exist.
platform::rt::Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole file, as bytes.
platform::rt::Result<std::string> read_file(const std::filesystem::path& path);

// The folder and any missing parents; an existing folder is success.
platform::rt::Result<void> create_dirs(const std::filesystem::path& path);

}  // namespace platform::fs
