/*
 * Looks the variable up afresh on each call and returns the chosen address as its own string.
 */
#include "core/settings.hpp"

#include <cstdlib>

namespace tolvane_core::settings {

std::string outside_url(const char* env_name, std::string_view default_url) {
  if (const char* value = std::getenv(env_name); value != nullptr && *value != '\0') return value;
  return std::string(default_url);
}

}  // namespace tolvane_core::settings
