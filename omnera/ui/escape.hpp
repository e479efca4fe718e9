// Closing a modal window with the Escape key pressed anywhere in the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/ui/element.hpp"

namespace omnera::ui::escape {

// Numbers the hook instances of the process, so that no two listeners in the
// page share a name.
inline std::atomic<std::uint64_t> ESCAPE_COUNTER{0};

// "_omneraEscape{n}": the page keeps instance n's keydown listener under this
// name on its window object.
std::string handler_name(std::uint64_t number);

// A hook: while the component is mounted, every Escape press in the page
// calls the latest `on_escape` once. Its listener leaves the page with the
// component.
void use_escape(platform::ui::Callback<void()> on_escape);

}  // namespace omnera::ui::escape
