// Addresses of the outside services. Each has a compiled default, the real
// public endpoint, that an environment variable replaces, so that a local fake
// (the tests, the end-to-end checks) or a mirror can stand in for it.
#pragma once

#include <string>
#include <string_view>

namespace tolvane_core::settings {

// The value of `env_name` when it is set to something, `default_url`
// otherwise. An empty variable counts as unset: a blank line in a shell
// profile must not send every request to "".
std::string outside_url(const char* env_name, std::string_view default_url);

}  // namespace tolvane_core::settings
