#include "platform/ui/diagnostics.hpp"

#include "platform/log/log.hpp"

namespace platform::ui::detail {

// The logger writes to standard error at "info" until a program installs it,
// so tests that install none still see these lines.
void warn(const std::string& message) { platform::log::warn("platform::ui", "{}", message); }

}  // namespace platform::ui::detail
