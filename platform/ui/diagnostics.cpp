#include "platform/ui/diagnostics.hpp"

#include <cstdio>

namespace platform::ui::detail {

// Written to standard error, not through platform/log: the layer must keep
// working in tests that install no logger.
void warn(const std::string& message) { fmt::print(stderr, "WARN platform::ui: {}\n", message); }

}  // namespace platform::ui::detail
