// The real window under a (virtual) display: a small demo tree in the window
// host, driven through the page the way a user would, read back, and saved
// as a screenshot in the build folder.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/ui/element.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/ui/task.hpp"
#include "platform/window/edit_record.hpp"
#include "platform/window/image.hpp"
#include "platform/window/window.hpp"

namespace ui = platform::ui;
namespace win = platform::window;
using namespace std::chrono_literals;
using ui::Element;
using ui::el;

namespace {

int g_blocking_done = 0;

// Re-renders itself every 20 ms, so typing and the caret are tested against
// renders that keep coming.
Element Demo() {
  auto clicks = ui::use_signal(0);
  auto text = ui::use_signal(std::string("ab"));
  auto ticks = ui::use_signal(0);
  ui::use_task([ticks]() -> ui::Task {
    // Awaited before the loop, so a tick count that moves on the page also shows that the task
    // came back from the worker.
    int answer = co_await ui::run_blocking([] { return 42; });
    g_blocking_done = answer;
    for (;;) {
      co_await ui::sleep_for(20ms);
      ticks.set(ticks.peek() + 1);
    }
  });
  return el("main")
      .add(el("h1").text("Tolvane window host"))
      .add(el("button").attr("id", "go").text("Click me").on_click([clicks] { clicks.set(clicks.peek() + 1); }))
      .add(el("button").attr("id", "reset").text("Reset").on_click([text] { text.set(""); }))
      .add(el("input").attr("id", "field").attr("type", "text").attr("value", text.get()).on_input(
          [text](const ui::Event& e) { text.set(e.value); }))
      .add(el("p").attr("id", "count").text(std::to_string(clicks.get())))
      .add(el("p").attr("id", "echo").text(text.get()))
      .add(el("p").attr("id", "ticks").text(std::to_string(ticks.get())))
      .add(el("a").attr("id", "ext").attr("href", "https://example.org/tx/1").attr("target", "_blank").text("link"));
}

// Opens a real window with Demo for each test. A fatal failure in SetUp keeps googletest from
// running the test body, so the tests use `window` without checking it.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 4 × 4 pixels of 4 bytes make the 64 bytes, all set to 200.
    win::Image icon{4, 4, std::vector<std::uint8_t>(64, 200)};
    win::WindowConfig config;
    config.title = "Tolvane window test";
    config.width = 800;
    config.height = 600;
    config.icon = icon;
    config.head =
        "<style>body{background:#0f1115;color:#e6e8ec;font:16px monospace;margin:20px}"
        "button{background:#3ecf8e;border:0;padding:8px 14px;margin-right:8px}"
        "input{font:16px monospace;padding:6px}</style>";
    // Collects the links the window hands out, so a test can compare them and no browser has to
    // start.
    config.open_external = [this](const std::string& url) { opened.push_back(url); };
    auto opened_window = win::Window::open(std::move(config));
    ASSERT_TRUE(opened_window) << "the window must start: " << opened_window.error().message;
    window = std::move(*opened_window);
    window->launch(ui::component(Demo));
  }

  // Returns the script's result as JSON text: a string comes back with its quotes, a number
  // without. A failed script is reported and yields an empty string, so the test goes on and the
  // caller's comparison fails as well.
  std::string js(std::string_view script) {
    auto result = window->evaluate(script);
    EXPECT_TRUE(result) << script << ": " << (result ? "" : result.error().message);
    return result.value_or("");
  }

  // Polls the page until `script` yields `expected` (as JSON).
  bool wait_for(std::string_view script, std::string_view expected, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // An error counts as "not yet" here, unlike in js(), since the page may still be loading
      // when the first wait begins.
      auto result = window->evaluate(script);
      if (result && *result == expected) return true;
      // The predicate is never true, so this runs the window's loop for the full 20 ms. Sleeping
      // instead would hold up the tasks and events the condition is waiting for.
      window->pump_until([] { return false; }, 20ms);
    }
    return false;
  }

  std::unique_ptr<win::Window> window;
  std::vector<std::string> opened;
};

}  // namespace

TEST_F(WindowTest, TheDemoTreeTakesClicksAndTypingAndKeepsTheCaret) {
  // Before the first render there is no #count; the optional chaining then yields null, which does
  // not match, where a plain access would throw.
  ASSERT_TRUE(wait_for("document.querySelector('#count')?.textContent ?? null", "\"0\""));
  EXPECT_EQ(js("document.querySelector('h1').textContent"), "\"Tolvane window host\"");
  EXPECT_EQ(g_blocking_done, 42);

  // A real click, dispatched in the page, through the event bridge.
  js("document.querySelector('#go').click()");
  ASSERT_TRUE(wait_for("document.querySelector('#count').textContent", "\"1\""));

  // Typing in the middle of the text, as the input method would.
  js(R"(const f = document.querySelector('#field');
        f.focus();
        f.setSelectionRange(1, 1);
        for (const ch of 'XYZ') {
          f.setRangeText(ch, f.selectionStart, f.selectionEnd, 'end');
          f.dispatchEvent(new InputEvent('input', {bubbles: true, data: ch, inputType: 'insertText'}));
        })");
  // The caret starts between a and b, and each character goes in at the caret: aXb, aXYb, aXYZb.
  // setRangeText fires no input event by itself, so the script dispatches one for each character,
  // and #echo shows that the component received the values.
  ASSERT_TRUE(wait_for("document.querySelector('#echo').textContent", "\"aXYZb\""));

  // Several renders later the field, its caret and the focus are untouched.
  int ticks = std::stoi(js("Number(document.querySelector('#ticks').textContent)"));
  // Three more ticks mean at least three more renders that pass the field's value again, at 20 ms
  // or more apiece.
  ASSERT_TRUE(wait_for("Number(document.querySelector('#ticks').textContent) >= " + std::to_string(ticks + 3), "true"));
  EXPECT_EQ(js("document.querySelector('#field').value"), "\"aXYZb\"");
  // One character before the insertion point plus three inserted. A field whose value was written
  // again would usually have its caret moved to the end, which is 5.
  EXPECT_EQ(js("document.querySelector('#field').selectionStart"), "4");
  EXPECT_EQ(js("document.activeElement.id"), "\"field\"");

  // A value set from this side does reach the field.
  js("document.querySelector('#reset').click()");
  ASSERT_TRUE(wait_for("document.querySelector('#field').value", "\"\""));

  // target="_blank" goes to the browser; the page stays.
  js("document.querySelector('#ext').click()");
  // The click passes from the page to this process, so the callback runs while the loop is pumped
  // and not inside js().
  ASSERT_TRUE(window->pump_until([&] { return !opened.empty(); }, 5s));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/tx/1"}));
  EXPECT_EQ(js("location.href"), "\"tolvane://app/\"");

  auto path = std::filesystem::path(TOLVANE_BINARY_DIR) / "window_demo.png";
  auto shot = window->save_screenshot(path);
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_GT(shot->width, 100);
  EXPECT_GT(shot->colours, 3u) << "a blank page has one colour";
  EXPECT_GT(std::filesystem::file_size(path), 1000u);
}

TEST_F(WindowTest, TheClipboardHoldsWhatWasWritten) {
  ASSERT_TRUE(win::write_clipboard_text("SOL · 2 venues \"quoted\""));
  // Read through GTK itself, so the check does not depend on the code that wrote the text. The
  // returned string belongs to the caller and is released with g_free.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "SOL · 2 venues \"quoted\"");
  g_free(text);
}

TEST_F(WindowTest, OtherThreadsReachTheUiThreadThroughPost) {
  ASSERT_TRUE(wait_for("document.querySelector('#count')?.textContent ?? null", "\"0\""));
  auto ui_thread = std::this_thread::get_id();
  bool on_ui = false;
  bool ran = false;
  ui::Post post = window->poster();
  // The join just shows that the function was posted; the pump below runs it. `ran` is kept apart
  // from `on_ui` so that a function that never ran is told from one that ran on the wrong thread.
  std::thread([&] { post([&] { on_ui = std::this_thread::get_id() == ui_thread; ran = true; }); }).join();
  ASSERT_TRUE(window->pump_until([&] { return ran; }, 5s));
  EXPECT_TRUE(on_ui);
}

namespace {

// Has no timer, unlike Demo, so the number of recorded batches is fixed by the first render and
// the clicks. The quotes in the heading make the recorded JSON carry escapes.
Element Recorded() {
  auto clicks = ui::use_signal(0);
  return el("main")
      .add(el("h1").attr("class", "title").text("Recorded \"page\""))
      .add(el("button").attr("id", "go").text("Click me").on_click([clicks] { clicks.set(clicks.peek() + 1); }))
      .add(el("p").attr("id", "count").text(std::to_string(clicks.get())));
}

// Gives null after reporting the failure, so callers must check the pointer before using it.
std::unique_ptr<win::Window> plain_window() {
  win::WindowConfig config;
  config.title = "Tolvane record test";
  config.head = "<style>body{font:16px monospace}</style>";
  auto opened = win::Window::open(std::move(config));
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
  return opened ? std::move(*opened) : nullptr;
}

}  // namespace

// TOLVANE_RECORD_EDITS names a file that receives every batch; sending those
// batches to a window of its own, with no component tree, builds the same page.
TEST(WindowRecordTest, RecordedBatchesReplayedIntoAnotherWindowBuildTheSamePage) {
  const auto file = std::filesystem::path(::testing::TempDir()) / "window_record_test.edits";
  std::filesystem::remove(file);
  ASSERT_EQ(setenv("TOLVANE_RECORD_EDITS", file.c_str(), 1), 0);
  auto recorded = plain_window();
  // Set just while the first window opens; otherwise the replaying window would be told to record
  // into the file under test.
  unsetenv("TOLVANE_RECORD_EDITS");
  ASSERT_TRUE(recorded);
  recorded->launch(ui::component(Recorded));
  auto html = [](win::Window& w) { return w.evaluate("document.body.innerHTML").value_or("?"); };
  ASSERT_TRUE(recorded->pump_until([&] { return recorded->page_ready(); }, 10s));
  recorded->evaluate("document.querySelector('#go').click()");
  ASSERT_TRUE(recorded->pump_until(
      [&] { return recorded->evaluate("document.querySelector('#count').textContent").value_or("") == "\"1\""; }, 10s));
  const std::string shown = html(*recorded);
  // Closes the recording window before its file is read.
  recorded.reset();

  std::vector<std::string> batches;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto batch = win::parse_record_line(line);
    ASSERT_TRUE(batch) << line;
    batches.push_back(batch->json);
  }
  ASSERT_EQ(batches.size(), 2u) << "the first render and the click's";

  auto replayed = plain_window();
  ASSERT_TRUE(replayed);
  // The order matters: the click's batch is an edit of the page that the first batch builds. No
  // wait for page_ready() comes before, so the window has to accept batches this early.
  for (const auto& batch : batches) replayed->apply_encoded(batch);
  EXPECT_EQ(html(*replayed), shown);
  // Two failed evaluations would both give "?" and compare equal, as would two empty pages; this
  // rules both out.
  EXPECT_NE(shown.find("Recorded"), std::string::npos);
  std::filesystem::remove(file);
}
