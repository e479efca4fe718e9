/*
 * Yields the base address to which callers append a path beginning with a slash.
 */
#include "omnera/site.hpp"

#include <cstdlib>

namespace omnera {

std::string site_url() {
  const char* set = std::getenv("HALLICOR_SITE_URL");
  std::string url = set && *set ? set : std::string(DEFAULT_SITE_URL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace omnera
