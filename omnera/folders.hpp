// Where the shared library keeps its files on this computer and what the
// computer is. The folders are looked up afresh on every call, so a test (or
// a user) may point them elsewhere through the environment at any time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace omnera {

// The local application-data folder: $XDG_DATA_HOME when it is an absolute
// path, else ~/.local/share (the home folder from $HOME when absolute, else
// from the password database); nothing without either.
std::optional<std::filesystem::path> local_data_folder();

// <local data>/hallicor: the folder the maker's applications share.
std::optional<std::filesystem::path> shared_data_folder();

// The processor this program was built for, as the maker's site names it:
// "x86_64", "aarch64", or the compiler's own name for others.
std::string_view build_arch();

// The process environment's value of `name`, or nothing when it is unset.
std::optional<std::string> env_var(const char* name);

}  // namespace omnera
