/*
 * Tests the Escape-key hook in a headless host. Page draws one Modal for each name in a signal,
 * and a Modal registers a callback that appends its name to g_closed. The tests change the list
 * through show(), look up the scripts the host was asked to evaluate, and answer them with
 * host.send() in the browser's place. SetUp has to run before Page is mounted, because Page reads
 * the list through g_open.
 */
#include "omnera/ui/escape.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ui/element.hpp"
#include "platform/ui/headless.hpp"
#include "platform/ui/hooks.hpp"

namespace omnera::ui::escape {
namespace {

namespace ui = platform::ui;

std::vector<std::string> g_closed;

struct WindowProps {
  std::string name;
  bool operator==(const WindowProps&) const = default;
};

ui::Element Modal(const WindowProps& p) {
  use_escape([name = p.name] { g_closed.push_back(name); });
  return ui::el("div").text(p.name);
}

ui::Signal<std::vector<std::string>>* g_open = nullptr;

ui::Element Page() {
  std::vector<ui::Element> windows;
  // The key ties a window to its name, so adding "connect" beside "settings" keeps the settings
  // instance and the listener it already has.
  for (const auto& name : g_open->get()) windows.push_back(ui::component(Modal, WindowProps{name}).key(name));
  return ui::el("main").add(std::move(windows));
}

std::string listen_script(const std::string& name) {
  // Tests compare this text with the evaluated script character for character. Doubled braces are
  // fmt's escape for a literal brace, and {0} takes the handler name.
  return fmt::format(
      "if (window.{0}) window.removeEventListener('keydown', window.{0});"
      "window.{0} = (e) => {{ if (e.key === 'Escape') send(true); }};"
      "window.addEventListener('keydown', window.{0});",
      name);
}
std::string remove_script(const std::string& name) {
  return fmt::format("if (window.{0}) {{ window.removeEventListener('keydown', window.{0}); delete window.{0}; }}",
                     name);
}

class EscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_closed.clear();
    g_open = &open;
    // The counter is shared by the whole process and earlier tests may have raised it, so a test's
    // first window is number base and its second base + 1.
    base = ESCAPE_COUNTER.load();
  }
  void show(std::vector<std::string> names) {
    open.set(std::move(names));
    host.poll();
  }
  // The listening script evaluated under `name`, 0 when none.
  std::uint64_t script_of(const std::string& name) const {
    for (const auto& s : host.scripts())
      if (s.body == listen_script(name)) return s.script;
    return 0;
  }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& s : host.scripts()) out.push_back(s.body);
    return out;
  }

  ui::Signal<std::vector<std::string>> open{std::vector<std::string>{}};
  ui::HeadlessHost host;
  std::uint64_t base = 0;
};

TEST(HandlerName, NumbersFromZero) {
  EXPECT_EQ(handler_name(0), "_omneraEscape0");
  EXPECT_EQ(handler_name(17), "_omneraEscape17");
}

TEST_F(EscapeTest, EachInstanceListensUnderANewNameAndLeavesThePageWithItsWindow) {
  host.mount(ui::component(Page));
  show({"settings"});
  const std::string first = handler_name(base);
  ASSERT_EQ(bodies(), (std::vector<std::string>{listen_script(first)}));
  EXPECT_NE(script_of(first), 0u);

  show({"settings", "connect"});
  const std::string second = handler_name(base + 1);
  ASSERT_NE(script_of(second), 0u);

  // The page reports one press to every listener it holds.
  host.send(script_of(first), "true");
  host.send(script_of(second), "true");
  EXPECT_EQ(g_closed, (std::vector<std::string>{"settings", "connect"}));

  show({"connect"});
  EXPECT_EQ(bodies().back(), remove_script(first));
  g_closed.clear();
  host.send(script_of(first), "true");  // its channel closed with the window
  host.send(script_of(second), "false");  // either boolean is a press
  EXPECT_EQ(g_closed, (std::vector<std::string>{"connect"}));

  show({"connect", "settings"});
  EXPECT_NE(script_of(handler_name(base + 2)), 0u) << "a window opened again takes a new number";
}

TEST_F(EscapeTest, AMessageThatIsNotABooleanEndsTheListener) {
  host.mount(ui::component(Page));
  show({"settings"});
  auto id = script_of(handler_name(base));
  // The payload is valid JSON but a string, which ends the listener; the "true" sent to the same
  // script afterwards must therefore record nothing.
  host.send(id, "\"Escape\"");
  host.send(id, "true");
  EXPECT_TRUE(g_closed.empty());
}

}  // namespace
}  // namespace omnera::ui::escape
