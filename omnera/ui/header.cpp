/*
 * Builds the application's header bar, with settings, an optional MCP button and a feedback link,
 * and a toolbar that wraps the caller's children. Both components put out the shared style sheet
 * themselves, so either works without the other. They keep no state: button clicks go straight to
 * callbacks from the props.
 */
#include "omnera/ui/header.hpp"

#include <string>

#include <fmt/format.h>

#include "omnera/app.hpp"
#include "omnera/ui/open_url.hpp"
#include "omnera/ui/style.hpp"

namespace omnera::ui::header {

namespace ui = platform::ui;
using ui::el;

namespace {

// Empty when there is no application info; the tooltips are then built without a name.
std::string display_name() {
  const AppInfo* app = app_info();
  return app ? std::string(app->name) : std::string();
}

ui::Element style() { return el("style").raw(std::string(SHARED_STYLE)); }

// A circle at the centre and an eight-toothed cog around it.
constexpr const char* COG =
    "M18.79 10.31L21.35 10.33L21.35 13.67L18.79 13.69L18 15.61L19.79 17.43L17.43 19.79L15.61 18L13.69 18.79"
    "L13.67 21.35L10.33 21.35L10.31 18.79L8.39 18L6.57 19.79L4.21 17.43L6 15.61L5.21 13.69L2.65 13.67"
    "L2.65 10.33L5.21 10.31L6 8.39L4.21 6.57L6.57 4.21L8.39 6L10.31 5.21L10.33 2.65L13.67 2.65L13.69 5.21"
    "L15.61 6L17.43 4.21L19.79 6.57L18 8.39z";

// The drawing is hidden from screen readers, so aria-label supplies the button's name. With an
// empty callback the gear is still shown, but a click does nothing.
ui::Element gear_button(const ui::Callback<void()>& on_settings) {
  return el("button")
      .cls("omnera-btn omnera-icon")
      .title("Settings")
      .attr("aria-label", "Settings")
      .add(el("svg")
               .attr("viewBox", "0 0 24 24")
               .attr("aria-hidden", "true")
               .add(el("path").attr("d", "M12 15a3 3 0 100-6 3 3 0 000 6z"))
               .add(el("path").attr("d", COG)))
      .on_click([on_settings] {
        if (on_settings) on_settings();
      });
}

}  // namespace

ui::Element Header(const HeaderProps& props) {
  const std::string name = display_name();
  auto right = el("div").cls("omnera-right");
  // A caller's own button replaces the gear entirely, and on_settings is then not used here.
  right.add(props.settings_button ? *props.settings_button : gear_button(props.on_settings));
  // The presence of the prop decides whether the button is drawn. A prop that holds an empty
  // callback gives a button that does nothing.
  right.add_if(props.on_mcp.has_value(), [&] {
    return el("button")
        .cls("omnera-btn")
        .title(fmt::format("Use {} from Claude Desktop or Claude Code", name))
        .text("MCP")
        .on_click([on_mcp = *props.on_mcp] {
          if (on_mcp) on_mcp();
        });
  });
  // A link rather than a button with a handler, so the page opens through href and target without
  // a callback.
  right.add(el("a")
                .cls("omnera-btn")
                .attr("href", feedback_url())
                .attr("target", "_blank")
                .title(fmt::format("Ideas, bugs, questions: send them to the person who makes {}", name))
                .text("Feedback"));
  return ui::fragment({style(), el("header").cls("omnera-header").add(std::move(right))});
}

ui::Element Toolbar(const ToolbarProps& props) {
  return ui::fragment({style(), el("div").cls("omnera-toolbar").add(props.children)});
}

}  // namespace omnera::ui::header
