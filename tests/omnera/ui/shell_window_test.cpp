// The shell in the real window: a demo page holding the banners, the header,
// the toolbar with two tabs, the settings window and the connection window,
// driven through the page and saved as screenshots in both looks.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "omnera/app.hpp"
#include "omnera/ui/banners.hpp"
#include "omnera/ui/connect.hpp"
#include "omnera/ui/header.hpp"
#include "omnera/ui/settings.hpp"
#include "omnera/ui/theme.hpp"
#include "platform/ui/element.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/window/image.hpp"
#include "platform/window/window.hpp"
#include "tests/omnera/temp_folder.hpp"

namespace ui = platform::ui;
namespace win = platform::window;
namespace shell = omnera::ui;
using namespace std::chrono_literals;
using ui::el;

namespace {

// The application's palette on the body, as an application sets it.
constexpr const char* APP_STYLE =
    "<style>"
    "body{margin:0;background:#0f1115;color:#e6e8ec;font:14px sans-serif;--omnera-bar:#161a22;--omnera-line:#2a2f3a;"
    "--omnera-hover:color-mix(in srgb, #e6e8ec 7%, transparent);--omnera-text:#e6e8ec;--omnera-muted:#8a909c;"
    "--omnera-accent:#6ea8fe}"
    "body.light{background:#f4f5f7;color:#1a1d24;--omnera-bar:#ffffff;--omnera-line:#d9dde3;"
    "--omnera-hover:color-mix(in srgb, #1a1d24 7%, transparent);--omnera-text:#1a1d24;--omnera-muted:#5f6672;"
    "--omnera-accent:#2f6fde}"
    "main{padding:16px}#probe{height:var(--omnera-header-h)}"
    // An application's own look for its headings, which the shell's windows keep out.
    "h2,h3{margin:0 0 10px;font-size:13px;font-weight:600;text-transform:uppercase;letter-spacing:.05em;"
    "color:#8a909c}"
    "</style>";

// Services that offer an update at once, so the banner shows in the pictures.
shell::banners::BannerServices offering() {
  // Starts from the library's services and replaces two of them, so the update banner depends on
  // neither a network nor an earlier failed update.
  auto services = shell::banners::BannerServices::library();
  services.run_update_check = [](shell::banners::OfferCell offer, ui::Signal<bool>, shell::banners::VersionCallback,
                                 bool) -> ui::Task {
    // The offered version is one step above the 0.1.48 registered in SetUp, so it reads as a newer
    // release.
    offer.set(omnera::update_check::UpdateInfo{.version = "0.1.49", .tag = "v0.1.49", .url = "https://example.com/", .sha256 = ""});
    // The co_return makes this lambda a coroutine, which its Task return type needs, although it
    // never waits for anything.
    co_return;
  };
  services.take_update_failure = [] { return std::optional<std::string>(); };
  return services;
}

// Filled by ShellDemo on each render and passed from there to the settings window, so both work on
// one theme.
shell::theme::Theme g_theme;

// The demo page keeps its state in three signals: whether each window is open and which tab is
// chosen. Buttons in the header and the tabs set them, and the page is drawn again from their
// values.
ui::Element ShellDemo() {
  g_theme = shell::theme::use_theme();
  auto settings_open = ui::use_signal(false);
  auto mcp_open = ui::use_signal(false);
  auto tab = ui::use_signal(0);
  // The four callbacks are built on the first render and reused later. They capture the signals by
  // value, because they run long after the render that made them has returned.
  const auto& callbacks = ui::use_once([&] {
    struct {
      ui::Callback<void()> open_settings, close_settings, open_mcp, close_mcp;
    } c{[settings_open] { settings_open.set(true); }, [settings_open] { settings_open.set(false); },
        [mcp_open] { mcp_open.set(true); }, [mcp_open] { mcp_open.set(false); }};
    return c;
  });
  auto tab_button = [&](int index, const char* label) {
    // The helper itself may capture by reference since it is used within this render, but the
    // click handler outlives it and so copies the signal and the index.
    return el("button").cls(tab.get() == index ? "omnera-tab omnera-on" : "omnera-tab").text(label).on_click([tab, index] {
      tab.set(index);
    });
  };
  // Two elements in main are there for the tests: #probe takes its height from --omnera-header-h,
  // and #tab shows "market" for tab 0 and "listings" for any other.
  auto page = ui::fragment({
      ui::component(shell::banners::Banners, shell::banners::BannersProps{.with_telemetry = true}),
      ui::component(shell::header::Header,
                    shell::header::HeaderProps{.on_settings = callbacks.open_settings, .on_mcp = callbacks.open_mcp}),
      ui::component(shell::header::Toolbar,
                    shell::header::ToolbarProps{el("div").cls("omnera-tabs").add(tab_button(0, "Market")).add(
                        tab_button(1, "New listings"))}),
      el("main").add(el("div").attr("id", "probe")).add(el("p").attr("id", "tab").text(tab.get() ? "listings" : "market")),
  });
  // Each window keeps its own place, shown or not, so closing one never
  // moves (and so remounts) the other.
  page.add(settings_open.get()
               ? ui::component(shell::settings::SettingsWindow,
                               shell::settings::SettingsWindowProps{.theme = g_theme, .on_close = callbacks.close_settings})
               : ui::Element());
  page.add(mcp_open.get() ? ui::component(shell::connect::ConnectWindow,
                                          shell::connect::ConnectWindowProps{.intro = "Ask Claude about the market.",
                                                                             .examples = "“Where is SOL cheapest?”",
                                                                             .on_close = callbacks.close_mcp})
                          : ui::Element());
  return page;
}

void prefer_dark(bool dark) {
  // GTK keeps this setting for the whole process, so it outlives the test that changed it. The
  // page sees it as its prefers-color-scheme.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The banners run the library's real services: their files (the consent
    // answer, queued events) go to a folder of the test's own.
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    omnera::init({.id = "tolvane", .name = "Tolvane", .version = "0.1.48", .telemetry_id = "pellinor"});
    win::WindowConfig config;
    config.title = "Tolvane shell test";
    config.width = 900;
    config.height = 640;
    config.head = APP_STYLE;
    // Addresses meant for an outside program are collected in a list instead, so no browser starts
    // during the tests.
    config.open_external = [this](const std::string& url) { opened.push_back(url); };
    auto opened_window = win::Window::open(std::move(config));
    // A failed open ends SetUp here, before the result is dereferenced on the next line.
    ASSERT_TRUE(opened_window) << "the window must start: " << opened_window.error().message;
    window = std::move(*opened_window);
    // Set before the launch so the page starts dark, whatever an earlier test left behind.
    prefer_dark(true);
    // The context hands the services from offering() to the components below, so ShellDemo need
    // not pass them on.
    window->launch(ui::component(ShellDemo), ui::Contexts().add(offering()));
    // The launch does not mean the page is drawn, so tests begin once the header is in the
    // document.
    ASSERT_TRUE(wait_for("document.querySelector('.omnera-header') !== null", "true"));
  }

  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  // Declared before the window and so destroyed after it, which keeps the folder in place while
  // the window shuts down.
  omnera::testing::TempFolder data;

  // Results come back as JSON text, so a string carries its own quotes: Light is compared as
  // "\"Light\"", while a number or boolean stands bare. A failed script is reported as a test
  // failure and gives an empty string.
  std::string js(std::string_view script) {
    auto result = window->evaluate(script);
    EXPECT_TRUE(result) << script << ": " << (result ? "" : result.error().message);
    return result.value_or("");
  }
  bool wait_for(std::string_view script, std::string_view expected, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // An evaluation that fails counts as not yet, because the page may still be loading. js()
      // would record a failure at once.
      auto result = window->evaluate(script);
      if (result && *result == expected) return true;
      // The condition is never true, so this runs the window's event loop for the full 20ms. A
      // plain sleep would hold up the very page being waited for.
      window->pump_until([] { return false; }, 20ms);
    }
    return false;
  }
  std::string body_light() { return js("document.body.classList.contains('light')"); }

  // Saves a screenshot under the build folder, then reads the file back and decodes it, so the
  // pixels compared are those in the saved picture. If saving or decoding fails, the test is
  // marked as failed and the caller goes on with whatever image it gets.
  win::Image shot(const std::string& name) {
    auto path = std::filesystem::path(TOLVANE_BINARY_DIR) / name;
    window->pump_until([] { return false; }, 200ms);  // let the page paint
    auto saved = window->save_screenshot(path);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    EXPECT_GT(saved.value_or(win::Screenshot{}).colours, 20u) << name << " is not blank";
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator are needed; without them the line would
    // declare a function.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = win::decode_png(bytes);
    EXPECT_TRUE(image) << name;
    return image.value_or(win::Image{});
  }

  std::unique_ptr<win::Window> window;
  std::vector<std::string> opened;
};

// Mean brightness of the pixels, 0..255.
double brightness(const win::Image& image) {
  double sum = 0;
  // A pixel takes four bytes and the fourth, alpha, is left out. One white and one black pixel add
  // 255 and 0, and dividing by 8 / 4 = 2 gives 127.5.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) sum += (image.rgba[i] + image.rgba[i + 1] + image.rgba[i + 2]) / 3.0;
  // An image without pixels gives 0, which avoids dividing by zero.
  return image.rgba.empty() ? 0 : sum / (image.rgba.size() / 4);
}

}  // namespace

TEST_F(ShellWindowTest, TheSettingsWindowSwitchesTheLookOfTheWholeShell) {
  // The probe shows the value of --omnera-header-h, which has to equal the real heights of the two
  // bars, 44 + 38 = 82. If a bar changes its height, the variable must change with it.
  EXPECT_EQ(js("document.querySelector('#probe').offsetHeight"), "82") << "header and toolbar";
  EXPECT_EQ(js("document.querySelector('.omnera-header').offsetHeight"), "44");
  EXPECT_EQ(js("document.querySelector('.omnera-toolbar').offsetHeight"), "38");
  // The banner comes from the update check, which runs on its own after the page is drawn, so it
  // has to be waited for.
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-banner') !== null", "true"));
  EXPECT_EQ(js("document.querySelector('.omnera-banners').getBoundingClientRect().top"), "82")
      << "the banners float just below both bars";
  // click() returns undefined, so the script ends in true to give evaluate() a value to return.
  // The other click scripts do the same.
  js("document.querySelectorAll('.omnera-tab')[1].click(); true");
  ASSERT_TRUE(wait_for("document.querySelector('#tab').textContent", "\"listings\""));

  shot("shell_bars.png");

  js("document.querySelector('.omnera-icon').click(); true");
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-set-window') !== null", "true"));
  EXPECT_EQ(body_light(), "false");
  // Taken with the settings window open, as the light picture is, so the two differ in their look
  // and not in what they show.
  auto dark = shot("shell_dark.png");

  js("document.querySelectorAll('.omnera-set-seg button')[1].click(); true");  // "Light"
  ASSERT_TRUE(wait_for("document.body.classList.contains('light')", "true"));
  EXPECT_EQ(js("document.querySelector('.omnera-set-seg .omnera-on').textContent"), "\"Light\"");
  EXPECT_EQ(js("document.querySelector('.omnera-set-window') !== null"), "true") << "a click inside keeps it open";
  // Computed colours are given in rgb form, so this is the #ffffff that body.light sets for
  // --omnera-bar.
  EXPECT_EQ(js("getComputedStyle(document.querySelector('.omnera-header')).backgroundColor"), "\"rgb(255, 255, 255)\"")
      << "the bars take the application's light palette";
  auto light = shot("shell_light.png");

  // Pictures of different sizes would differ for that reason alone, so the widths are compared
  // first.
  ASSERT_EQ(dark.width, light.width);
  EXPECT_NE(dark.rgba, light.rgba);
  // The body backgrounds average about 17.7 for #0f1115 and 245.3 for #f4f5f7. The margin of 40
  // leaves room for the parts of the picture that change less.
  EXPECT_GT(brightness(light), brightness(dark) + 40) << "light is lighter";

  js("document.querySelector('.omnera-set-backdrop').click(); true");
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-set-window') === null", "true"));
}

TEST_F(ShellWindowTest, OneEscapeClosesEveryOpenWindowAndTheirListenersLeaveThePage) {
  // Counts the window properties whose names start with the handlers' prefix, so the result does
  // not depend on the numbers they were given. A listener that is removed but not deleted from
  // window would still be counted.
  const std::string listeners = "Object.keys(window).filter((k) => k.startsWith('_omneraEscape')).length";
  js("document.querySelector('.omnera-icon').click(); true");
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-set-window') !== null", "true"));
  // The button is found by its text because the header's buttons share a class. A scripted click()
  // goes straight to the element, even if an open window is drawn over it.
  js("[...document.querySelectorAll('.omnera-header .omnera-btn')].find((b) => b.textContent === 'MCP').click(); true");
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-connect-window') !== null", "true"));
  ASSERT_TRUE(wait_for(listeners, "2"));

  // The event is sent to the body and has to bubble, since the listeners sit on window.
  js("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'a', bubbles: true}))");
  // Nothing is expected to change, so there is no condition to wait for; the pause gives a wrong
  // reaction time to show.
  window->pump_until([] { return false; }, 200ms);
  EXPECT_EQ(js("document.querySelectorAll('.omnera-set-window, .omnera-connect-window').length"), "2");

  js("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))");
  // The text after the check is evaluated only on failure, and then names the windows still open
  // and the number of listeners left.
  ASSERT_TRUE(wait_for("document.querySelectorAll('.omnera-set-window, .omnera-connect-window').length", "0"))
      << js("[...document.querySelectorAll('.omnera-set-window, .omnera-connect-window')].map((w) => w.className).join()")
      << " " << js(listeners);
  // The listeners are waited for separately, as the scripts that remove them may run after the
  // windows have gone from the page.
  ASSERT_TRUE(wait_for(listeners, "0"));
}

TEST_F(ShellWindowTest, ASnippetSaysCopiedOnceTheClipboardHoldsItsText) {
  js("[...document.querySelectorAll('.omnera-header .omnera-btn')].find((b) => b.textContent === 'MCP').click(); true");
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-connect-window') !== null", "true"));
  // Read before the click and kept as JSON text, quotes included, for the comparison with the
  // clipboard below.
  std::string command = js("document.querySelectorAll('.omnera-connect-snippet pre')[1].textContent");
  js("document.querySelectorAll('.omnera-connect-snippet button')[1].click(); true");
  ASSERT_TRUE(wait_for("document.querySelectorAll('.omnera-connect-snippet button')[1].textContent", "\"Copied ✓\""));
  // The first snippet's button must not change, so the copied state belongs to one snippet and not
  // to the whole window.
  EXPECT_EQ(js("document.querySelectorAll('.omnera-connect-snippet button')[0].textContent"), "\"Copy\"");
  // GTK runs its main loop while it waits for the text, so the page can still answer if it owns
  // the clipboard. The string returned belongs to the caller and is released with g_free.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  // The result is null when the clipboard holds no text, and a std::string must not be built from
  // null.
  ASSERT_NE(text, nullptr);
  // Adding plain quotes matches the JSON form only while the command has no character that JSON
  // escapes, such as a quote or a backslash.
  EXPECT_EQ("\"" + std::string(text) + "\"", command);
  g_free(text);
  EXPECT_EQ(js("[...document.querySelectorAll('.omnera-connect-step p button')].find((b) => b.textContent === 'Open "
               "config file').getBoundingClientRect().top > "
               "document.querySelector('.omnera-vell-head').getBoundingClientRect().bottom"),
            "true")
      << "the button stays in its line, clear of the window's head";
  // APP_STYLE gives h2 and h3 capitals, wider spacing, weight 600 and the colour #8a909c. The five
  // headings here must show none of that: rgb(230, 232, 236) is #e6e8ec, the dark palette's text
  // colour.
  EXPECT_EQ(js("[...document.querySelectorAll('.omnera-connect-window h2, .omnera-connect-step h3')].map((h) => {"
               "const s = getComputedStyle(h); return [s.textTransform, s.letterSpacing, s.color, s.fontWeight].join(' ');"
               "}).join(', ')"),
            "\"none normal rgb(230, 232, 236) 700, none normal rgb(230, 232, 236) 700, none normal rgb(230, 232, 236) 700, "
            "none normal rgb(230, 232, 236) 700, none normal rgb(230, 232, 236) 700\"")
      << "the window's headings keep the shell's look";
  auto picture = shot("shell_connect.png");
  EXPECT_GT(picture.width, 100);
}

TEST_F(ShellWindowTest, TheLookFollowsTheDesktopUntilTheUserPicksOne) {
  // Waits until the page itself reports a dark desktop, so that the switch below is a real change
  // for it to notice.
  ASSERT_TRUE(wait_for("matchMedia('(prefers-color-scheme: light)').matches", "false"));
  EXPECT_EQ(body_light(), "false");
  prefer_dark(false);
  ASSERT_TRUE(wait_for("document.body.classList.contains('light')", "true")) << "the desktop went light";
  prefer_dark(true);
  ASSERT_TRUE(wait_for("document.body.classList.contains('light')", "false")) << "and dark again";

  js("document.querySelector('.omnera-icon').click(); true");
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-set-window') !== null", "true"));
  js("document.querySelectorAll('.omnera-set-seg button')[1].click(); true");
  ASSERT_TRUE(wait_for("document.body.classList.contains('light')", "true"));
  // The desktop goes light and back to dark, so it ends opposite to the pick. A look that still
  // followed it would lose the light class.
  prefer_dark(false);
  prefer_dark(true);
  // A look that holds gives no change to wait for, so the page gets 300ms in which to react
  // wrongly.
  window->pump_until([] { return false; }, 300ms);
  EXPECT_EQ(body_light(), "true") << "the pick holds";
}
