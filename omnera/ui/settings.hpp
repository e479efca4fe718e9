// The modal settings window: a dimmed backdrop over the page holding a
// window with a head ("Settings" and "×"), the application's own sections,
// and the general section every application ends with (dark or light look,
// the version). It closes only through its owner's on_close: a click on the
// backdrop, on "×", or Escape.
#pragma once

#include "omnera/ui/theme.hpp"
#include "platform/ui/element.hpp"

namespace omnera::ui::settings {

struct SettingsWindowProps {
  platform::ui::Element children = {};  // the application's sections, above the general one
  theme::Theme theme = {};
  platform::ui::Callback<void()> on_close = {};

  bool operator==(const SettingsWindowProps&) const = default;
};

platform::ui::Element SettingsWindow(const SettingsWindowProps& props);

// The "Appearance" row and, once the record is registered, the "Version" row.
platform::ui::Element SettingsGeneral(const theme::Theme& theme);

}  // namespace omnera::ui::settings
