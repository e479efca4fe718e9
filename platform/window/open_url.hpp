// Handing a link (or a file) to the desktop's default application.
#pragma once

#include <string>
#include <string_view>

#include "platform/rt/error.hpp"

namespace platform::window {

// Web and mail links, file URLs and absolute paths; never anything an opener
// could read as an option, and no control characters.
bool openable(std::string_view target);

// Runs xdg-open, found in the system's own folders rather than through PATH,
// with the target as its one argument (no shell), and waits for it to end.
rt::Result<void> open_url_now(std::string_view target);

// The same on a detached thread, so a slow opener never blocks the caller.
// False when the target is refused and nothing was started.
bool open_url(std::string target);

}  // namespace platform::window
