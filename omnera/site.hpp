// The maker's web site: the contact page, the notices, the update manifest
// and the usage ping all live under it.
#pragma once

#include <string>
#include <string_view>

namespace omnera {

inline constexpr std::string_view DEFAULT_SITE_URL = "https://hallicor.com";

// HALLICOR_SITE_URL when set and not empty (so tests can point the library
// at a local server), else DEFAULT_SITE_URL; without a final "/". Read at
// every call.
std::string site_url();

}  // namespace omnera
