/*
 * Tests the settings window in a headless host, from its exact markup to its ways of closing and
 * its switch between looks. Root creates the theme while rendering and leaves it in g_theme, so
 * tests can read and set the signals the window uses. Data goes the other way through g_children,
 * which has to be filled before Root is mounted. Closing is counted in g_closes and does not
 * remove the window, so one test can close it several times.
 */
#include "omnera/ui/settings.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "omnera/app.hpp"
#include "omnera/ui/escape.hpp"
#include "omnera/ui/style.hpp"
#include "platform/ui/headless.hpp"

namespace omnera::ui::settings {
namespace {

namespace ui = platform::ui;
using ui::el;

int g_closes = 0;
theme::Theme g_theme;
ui::Element g_children;

// The root as the application has it: the theme made here, the window under it.
ui::Element Root() {
  g_theme = theme::use_theme();
  // Being static, the callback is made once and the same one is passed on every render.
  static const ui::Callback<void()> close = [] { ++g_closes; };
  return ui::component(SettingsWindow, SettingsWindowProps{g_children, g_theme, close});
}

class SettingsTest : public ::testing::Test {
 protected:
  void mount(ui::Element children = {}) {
    g_closes = 0;
    // Root reads g_children when it renders, so the assignment has to come before the mount.
    g_children = std::move(children);
    host.mount(ui::component(Root));
    host.poll();
  }
  std::string general() const { return host.html(host.find(".omnera-set-general")); }
  // The Escape listener's script.
  std::uint64_t escape_script() const {
    // The script is recognised by the quoted key name in its body, because the handler's number
    // depends on how many listeners the process has made before.
    for (const auto& s : host.scripts())
      if (s.body.find("'Escape'") != std::string::npos) return s.script;
    return 0;
  }

  ui::HeadlessHost host;
};

// The class omnera-on marks the look in use. The other button keeps an empty class attribute,
// which an exact comparison has to include.
const std::string APPEARANCE_DARK =
    "<div class=\"omnera-set-row\"><span class=\"omnera-set-label\">Appearance</span><div class=\"omnera-set-seg\">"
    "<button class=\"omnera-on\">Dark</button><button class=\"\">Light</button></div></div>";
const std::string APPEARANCE_LIGHT =
    "<div class=\"omnera-set-row\"><span class=\"omnera-set-label\">Appearance</span><div class=\"omnera-set-seg\">"
    "<button class=\"\">Dark</button><button class=\"omnera-on\">Light</button></div></div>";
const std::string VERSION =
    "<div class=\"omnera-set-row\"><span class=\"omnera-set-label\">Version</span>"
    "<span class=\"omnera-set-muted\">Tolvane v0.1.48</span></div>";

// Runs first: the record is registered once per process, by the tests after it.
TEST_F(SettingsTest, BeforeTheRecordOnlyTheAppearanceRowShows) {
  // The version row appears once a record exists, so this state can't be tested after init() has
  // run in the process.
  if (app_info()) GTEST_SKIP() << "the record is already registered in this process";
  mount();
  EXPECT_EQ(general(), "<div class=\"omnera-set-general\">" + APPEARANCE_DARK + "</div>");
}

TEST_F(SettingsTest, RendersTheFrameTheSectionsAndTheGeneralRowsInBothLooks) {
  init({.id = "tolvane", .name = "Tolvane", .version = "0.1.48", .telemetry_id = "pellinor"});
  struct Case {
    const char* what;
    bool light;
    bool sections;
  };
  for (const Case c : {Case{"dark", false, false}, Case{"light", true, false}, Case{"dark with sections", false, true},
                       Case{"light with sections", true, true}}) {
    // Each case gets its own host and so its own theme; a light look set in one case does not
    // carry over to the next.
    ui::HeadlessHost fresh;
    g_children = c.sections ? el("section").cls("mine").text("Alerts") : ui::Element();
    fresh.mount(ui::component(Root));
    // Root fills g_theme during the mount, so setting the signal any earlier would reach the theme
    // of the previous case.
    if (c.light) g_theme.light.set(true);
    fresh.poll();
    // The style element is expected twice, once before the backdrop and once before the general
    // rows.
    const std::string style = "<style>" + ui::escape_text(SHARED_STYLE) + "</style>";
    EXPECT_EQ(fresh.html(),
              style + "<div class=\"omnera-set-backdrop\"><div class=\"omnera-set-window\">"
                      "<div class=\"omnera-set-head\"><h2>Settings</h2>"
                      "<button class=\"omnera-set-close\" title=\"Close (Esc)\">×</button></div>" +
                  (c.sections ? "<section class=\"mine\">Alerts</section>" : "") + style +
                  "<div class=\"omnera-set-general\">" + (c.light ? APPEARANCE_LIGHT : APPEARANCE_DARK) + VERSION +
                  "</div></div></div>")
        << c.what;
  }
}

TEST_F(SettingsTest, ClosesOnlyFromTheBackdropTheCloseButtonAndEscape) {
  mount(el("section").add(el("button").cls("mine").text("Export")));
  // These clicks bubble up towards the backdrop, whose handler closes the window, so each of them
  // has to be stopped on the way.
  for (const char* inside : {".omnera-set-window", ".omnera-set-head", "h2", ".omnera-set-general", ".omnera-set-seg",
                             ".omnera-set-label", ".mine"})
    host.click(inside);
  // Both look buttons are pressed, so neither a real switch nor a press on the current look may
  // close the window.
  for (auto button : host.find_all(".omnera-set-seg button")) host.click(button);
  EXPECT_EQ(g_closes, 0) << "clicks inside the window stop there";

  host.click(".omnera-set-backdrop");
  EXPECT_EQ(g_closes, 1);
  host.click(".omnera-set-close");
  EXPECT_EQ(g_closes, 2) << "the close button calls on_close once";
  ASSERT_NE(escape_script(), 0u);
  host.send(escape_script(), "true");  // Escape, wherever the focus is
  EXPECT_EQ(g_closes, 3);
}

TEST_F(SettingsTest, OnlyTheOtherLookSwitchesAndMarksThePick) {
  mount();
  // The buttons are looked up again at each use, so no element id is kept across a render.
  auto dark = [&] { return host.find_all(".omnera-set-seg button")[0]; };
  auto light = [&] { return host.find_all(".omnera-set-seg button")[1]; };
  // The window starts dark, so this press asks for the look already shown and must not count as a
  // choice by the user.
  host.click(dark());
  EXPECT_FALSE(g_theme.light.peek());
  EXPECT_FALSE(g_theme.chosen.peek()) << "the shown look's button changes nothing";
  host.click(light());
  EXPECT_TRUE(g_theme.light.peek());
  EXPECT_TRUE(g_theme.chosen.peek());
  EXPECT_EQ(host.attr(light(), "class"), "omnera-on");
  EXPECT_EQ(host.attr(dark(), "class"), "");
  // A second press on Light must leave it on; a button that merely toggled would go back to dark
  // here.
  host.click(light());
  EXPECT_TRUE(g_theme.light.peek());
  host.click(dark());
  EXPECT_FALSE(g_theme.light.peek());
  EXPECT_EQ(host.attr(dark(), "class"), "omnera-on");
}

}  // namespace
}  // namespace omnera::ui::settings
