/*
 * Builds the settings window as an element tree from its props. Escape, the backdrop and the "×"
 * button lead to the same on_close, so the owner decides when the window goes away.
 * SettingsGeneral is added as a component of its own and works on the theme cells it is handed,
 * which makes a pick there reach the page.
 */
#include "omnera/ui/settings.hpp"

#include <string>

#include <fmt/format.h>

#include "omnera/app.hpp"
#include "omnera/ui/escape.hpp"
#include "omnera/ui/style.hpp"

namespace omnera::ui::settings {

namespace ui = platform::ui;
using ui::el;

namespace {

ui::Element style() { return el("style").raw(std::string(SHARED_STYLE)); }

// An unset on_close is allowed: the click then does nothing.
void close(const ui::Callback<void()>& on_close) {
  if (on_close) on_close();
}

}  // namespace

ui::Element SettingsWindow(const SettingsWindowProps& props) {
  escape::use_escape(props.on_close);
  auto on_close = props.on_close;
  auto head = el("div")
                  .cls("omnera-set-head")
                  .add(el("h2").text("Settings"))
                  .add(el("button").cls("omnera-set-close").title("Close (Esc)").text("×").on_click([on_close] {
                    close(on_close);
                  }));
  auto window = el("div")
                    .cls("omnera-set-window")
                    .on_click([] {}, {.stop_propagation = true})
                    .add(std::move(head))
                    .add(props.children)
                    .add(ui::component(SettingsGeneral, props.theme));
  return ui::fragment({style(), el("div")
                                    .cls("omnera-set-backdrop")
                                    .on_click([on_close] { close(on_close); })
                                    .add(std::move(window))});
}

ui::Element SettingsGeneral(const theme::Theme& theme) {
  const bool light = theme.light.get();
  auto look = [&](const char* label, bool is_light) {
    return el("button").cls(light == is_light ? "omnera-on" : "").text(label).on_click([theme, is_light] {
      // toggle flips the look, so it runs only when the look differs from the button's. A click on
      // the look already shown leaves chosen as it was.
      if (theme.light.peek() != is_light) theme.toggle();
    });
  };
  auto general = el("div").cls("omnera-set-general");
  general.add(el("div")
                  .cls("omnera-set-row")
                  .add(el("span").cls("omnera-set-label").text("Appearance"))
                  .add(el("div").cls("omnera-set-seg").add(look("Dark", false)).add(look("Light", true))));
  const AppInfo* app = app_info();
  // Without a record, or with an empty version, the row is left out.
  general.add_if(app && !app->version.empty(), [&] {
    return el("div")
        .cls("omnera-set-row")
        .add(el("span").cls("omnera-set-label").text("Version"))
        .add(el("span").cls("omnera-set-muted").text(fmt::format("{} v{}", app->name, app->version)));
  });
  return ui::fragment({style(), std::move(general)});
}

}  // namespace omnera::ui::settings
