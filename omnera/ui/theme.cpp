#include "omnera/ui/theme.hpp"

#include <fmt/format.h>

#include "platform/ui/task.hpp"

namespace omnera::ui::theme {

namespace ui = platform::ui;

namespace {

// Reports the preference now and at every change; the pending promise keeps
// the script, and so its channel, alive as long as the task.
constexpr const char* WATCH_SCRIPT =
    "const mq = window.matchMedia('(prefers-color-scheme: light)');\n"
    "             send(mq.matches);\n"
    "             mq.addEventListener('change', (e) => send(e.matches));\n"
    "             await new Promise(() => {});";

ui::Task watch_system_theme(Theme theme) {
  ui::Script script(WATCH_SCRIPT);
  for (;;) {
    auto message = co_await script.next();
    if (!message) co_return;
    auto matches = message->as_bool();
    if (!matches) co_return;
    if (!theme.chosen.peek()) theme.light.set(*matches);
  }
}

}  // namespace

void Theme::toggle() const {
  chosen.set(true);
  light.set(!light.peek());
}

Theme use_theme() {
  auto light = ui::use_signal(false);
  auto chosen = ui::use_signal(false);
  Theme theme{light, chosen};
  ui::use_task([theme] { return watch_system_theme(theme); });
  ui::use_effect([light] { ui::run_script(fmt::format("document.body.classList.toggle('light', {});", light.get())); });
  return theme;
}

}  // namespace omnera::ui::theme
