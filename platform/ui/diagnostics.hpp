// Where the component layer reports programming mistakes it survives (a bad
// tag name, a handler that threw, a page edit that failed).
#pragma once

#include <string>

#include <fmt/format.h>

namespace platform::ui::detail {

void warn(const std::string& message);

}  // namespace platform::ui::detail
