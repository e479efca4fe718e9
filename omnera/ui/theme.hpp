// The page's look: it follows the desktop's light or dark preference (the
// page's prefers-color-scheme, which the web engine takes from the GTK
// settings) until the user picks a look in the settings window; the pick
// then holds until the application ends. Nothing is stored. The look is the
// class "light" on the page body.
#pragma once

#include "platform/ui/hooks.hpp"

namespace omnera::ui::theme {

// A handle of two cells owned by the component that called use_theme.
struct Theme {
  platform::ui::Signal<bool> light;   // the light look is shown; false (dark) at first
  platform::ui::Signal<bool> chosen;  // the user picked a look since the start

  // Marks the look as the user's pick, then switches it.
  void toggle() const;

  bool operator==(const Theme&) const = default;
};

// A hook for the root component: the same cells on every render. The first
// call starts the watch of the system's preference and the effect that puts
// the look on the page body.
Theme use_theme();

}  // namespace omnera::ui::theme
