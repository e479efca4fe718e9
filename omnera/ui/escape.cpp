#include "omnera/ui/escape.hpp"

#include <memory>

#include <fmt/format.h>

#include "platform/ui/hooks.hpp"
#include "platform/ui/task.hpp"

namespace omnera::ui::escape {

namespace ui = platform::ui;

namespace {

using Latest = std::shared_ptr<ui::Callback<void()>>;

// Drops a listener left under the name (a page that kept it), then listens
// to every key press of the page and reports Escape alone.
ui::Task listen_escape(std::string name, Latest on_escape) {
  ui::Script script(fmt::format(
      "if (window.{0}) window.removeEventListener('keydown', window.{0});"
      "window.{0} = (e) => {{ if (e.key === 'Escape') send(true); }};"
      "window.addEventListener('keydown', window.{0});",
      name));
  for (;;) {
    auto message = co_await script.next();
    if (!message || !message->as_bool()) co_return;
    if (*on_escape) (*on_escape)();
  }
}

}  // namespace

std::string handler_name(std::uint64_t number) { return fmt::format("_omneraEscape{}", number); }

void use_escape(ui::Callback<void()> on_escape) {
  const std::string& name = ui::use_once([] { return handler_name(ESCAPE_COUNTER.fetch_add(1)); });
  Latest& latest = ui::use_once([] { return std::make_shared<ui::Callback<void()>>(); });
  *latest = std::move(on_escape);
  ui::use_task([name, latest] { return listen_escape(name, latest); });
  ui::use_drop([name] {
    ui::run_script(fmt::format(
        "if (window.{0}) {{ window.removeEventListener('keydown', window.{0}); delete window.{0}; }}", name));
  });
}

}  // namespace omnera::ui::escape
