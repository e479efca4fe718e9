/*
 * Mounts a one-paragraph component on a headless host and drives the theme hook with the messages
 * a page script would send. Each render publishes the hook's result through g_theme, so a test can
 * toggle the theme from outside the component. SetUp mounts, polls and then picks the listening
 * script out of the evaluated ones; the tests send to that script and compare the paragraph's text
 * with the body-class scripts recorded by the host.
 */
#include "omnera/ui/theme.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/element.hpp"
#include "platform/ui/headless.hpp"

namespace omnera::ui::theme {
namespace {

namespace ui = platform::ui;

Theme* g_theme = nullptr;

ui::Element Root() {
  // Static, so the address put into g_theme outlives the render; a later render overwrites the
  // same object with the fresh result.
  static Theme kept;
  kept = use_theme();
  g_theme = &kept;
  return ui::el("p").text(kept.light.get() ? "light" : "dark");
}

constexpr const char* WATCH =
    "const mq = window.matchMedia('(prefers-color-scheme: light)');\n"
    "             send(mq.matches);\n"
    "             mq.addEventListener('change', (e) => send(e.matches));\n"
    "             await new Promise(() => {});";

class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.mount(ui::component(Root));
    host.poll();
    // A script id of zero marks the body-class evaluations, so the nonzero one is the watch. It
    // must be found after the poll, once the effects have run.
    for (const auto& s : host.scripts())
      if (s.script != 0) watch = s;
  }

  // The body-class scripts the effect evaluated, in order.
  std::vector<std::string> body_scripts() const {
    std::vector<std::string> out;
    for (const auto& s : host.scripts())
      if (s.script == 0) out.push_back(s.body);
    return out;
  }
  std::string shown() const { return host.text(host.find("p")); }

  ui::HeadlessHost host;
  ui::HeadlessHost::Evaluated watch{0, ""};
};

constexpr const char* DARK = "document.body.classList.toggle('light', false);";
constexpr const char* LIGHT = "document.body.classList.toggle('light', true);";

TEST_F(ThemeTest, StartsDarkThenFollowsTheSystemUntilTheUserPicks) {
  EXPECT_NE(watch.script, 0u) << "the watch listens for the page's reports";
  EXPECT_EQ(watch.body, WATCH);
  EXPECT_EQ(body_scripts(), (std::vector<std::string>{DARK})) << "dark until the first report";
  EXPECT_FALSE(g_theme->chosen.peek());

  host.send(watch.script, "true");  // the system is light
  EXPECT_EQ(shown(), "light");
  host.send(watch.script, "false");
  host.send(watch.script, "true");
  // Starting dark and then hearing true, false, true gives one script per change, four in all.
  EXPECT_EQ(body_scripts(), (std::vector<std::string>{DARK, LIGHT, DARK, LIGHT}));

  // The toggle bypasses the host's message path, so a poll must follow before the text is read.
  g_theme->toggle();
  host.poll();
  EXPECT_EQ(shown(), "dark");
  EXPECT_TRUE(g_theme->chosen.peek());
  host.send(watch.script, "true");
  host.send(watch.script, "false");
  host.send(watch.script, "true");
  EXPECT_EQ(shown(), "dark") << "the user's pick holds";

  g_theme->toggle();
  host.poll();
  EXPECT_EQ(shown(), "light") << "two toggles return to the look before";
  EXPECT_TRUE(g_theme->chosen.peek());
  EXPECT_EQ(body_scripts().back(), LIGHT);
}

TEST_F(ThemeTest, AMessageThatIsNotABooleanEndsTheWatchAndKeepsTheLook) {
  host.send(watch.script, "true");
  // This is valid JSON but a string. If the watch had survived it, the false sent next would turn
  // the paragraph dark.
  host.send(watch.script, "\"light\"");
  host.send(watch.script, "false");  // nobody listens any more
  EXPECT_EQ(shown(), "light");
}

TEST_F(ThemeTest, AFailedScriptEndsTheWatchAndKeepsTheLook) {
  host.send(watch.script, "true");
  host.fail_script(watch.script, "matchMedia is not a function");
  host.send(watch.script, "false");
  EXPECT_EQ(shown(), "light");
}

}  // namespace
}  // namespace omnera::ui::theme
