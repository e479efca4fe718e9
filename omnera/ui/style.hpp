// The shell's shared style sheet: the header and toolbar, the controls an
// application puts in them, and the settings window. Every component that
// needs it (header, toolbar, settings window, its general section) carries
// it in a style element of its own. Colours come from six custom properties
// the application sets on the page body, each with a dark default:
// --omnera-bar, --omnera-line, --omnera-hover, --omnera-text,
// --omnera-muted, --omnera-accent. On the root it sets --omnera-toolbar-h
// (38px) and --omnera-header-h (44px, plus the toolbar's height while the
// page holds a toolbar).
#pragma once

#include <string_view>

namespace omnera::ui {

extern const std::string_view SHARED_STYLE;

}  // namespace omnera::ui
