// A message from the maker's site, shown once in the banners until the user
// dismisses it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace omnera::notice {

struct Notice {
  std::string id;                                 // what dismissal records
  std::optional<std::vector<std::string>> apps;   // the application ids it is for; none: every application
  std::string text;                               // shown, "{app}" already replaced by the display name
  std::optional<std::string> link_text;           // the link button's label
  std::optional<std::string> url;                 // the link's target; none: no link button

  bool operator==(const Notice&) const = default;
};

}  // namespace omnera::notice
