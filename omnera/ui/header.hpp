// The two bars at the top of every window: Header, a 44px bar whose right
// group holds the settings gear, the optional "MCP" button and the
// "Feedback" link; and Toolbar, a 38px bar under it for the application's
// own controls (its tabs, with the classes omnera-tabs, omnera-tab and
// omnera-on). Both carry the shared style sheet.
#pragma once

#include <optional>

#include "platform/ui/element.hpp"

namespace omnera::ui::header {

struct HeaderProps {
  std::optional<platform::ui::Element> settings_button = {};  // shown in place of the gear
  platform::ui::Callback<void()> on_settings = {};            // the gear's click
  std::optional<platform::ui::Callback<void()>> on_mcp = {};  // present: the "MCP" button, calling it

  bool operator==(const HeaderProps&) const = default;
};

struct ToolbarProps {
  platform::ui::Element children;

  bool operator==(const ToolbarProps&) const = default;
};

platform::ui::Element Header(const HeaderProps& props);
platform::ui::Element Toolbar(const ToolbarProps& props);

}  // namespace omnera::ui::header
