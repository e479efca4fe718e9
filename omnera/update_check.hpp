// Newer versions of the application: the offer record the update check makes
// and the banners show, and the check every web address passes before the
// library hands it to the desktop (a link, a download).
#pragma once

#include <string>
#include <string_view>

namespace omnera::update_check {

// An offered update.
struct UpdateInfo {
  std::string version;  // as the manifest writes it: shown, and passed to callbacks and events
  std::string tag;      // the release tag
  std::string url;      // what "Download" opens: the download with "?src=updater", or the application's page
  std::string sha256;   // hexadecimal digest; empty when unknown

  bool operator==(const UpdateInfo&) const = default;
};

// A plain http or https address: trimmed of Unicode white space at both
// ends, it begins with "https://" or "http://" in any letter case, and no
// character of it is white space or one of " ' ` | ^ < >. Hosts, paths and
// other control characters are not looked at.
bool is_safe_web_url(std::string_view url);

}  // namespace omnera::update_check
