/*
 * Mounts small components in a HeadlessHost and checks how the coroutines they start live and end:
 * resuming on the thread that drives the host, ending with their component, and taking values from
 * worker threads, page scripts and timers. Tasks report through signals, read back as rendered
 * text, and through globals that outlive a component. Timers and posted work are driven by
 * run_until, run_for and poll, so those calls come before the assertions that depend on them.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/element.hpp"
#include "platform/ui/headless.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/ui/task.hpp"

namespace ui = platform::ui;
using namespace std::chrono_literals;
using ui::Element;
using ui::el;

namespace {

ui::Signal<bool>* g_show = nullptr;
std::vector<std::string> g_log;
int g_ticks = 0;

// Records that the coroutine frame was destroyed, not merely suspended.
struct EndMarker {
  ~EndMarker() { g_log.push_back("task ended"); }
};

Element Ticker() {
  auto ticks = ui::use_signal(0);
  // A coroutine lambda reads its captures through the closure object, not from its own frame, so
  // `ticks` is usable after the first suspension only while that closure is alive.
  ui::use_task([ticks]() -> ui::Task {
    EndMarker marker;
    for (;;) {
      co_await ui::sleep_for(5ms);
      ++g_ticks;
      ticks.set(ticks.peek() + 1);
    }
  });
  return el("p").text(std::to_string(ticks.get()));
}

Element MaybeTicker() { return g_show->get() ? ui::component(Ticker) : el("p").text("gone"); }

}  // namespace

TEST(TaskTest, TasksRunOnTheUiExecutorAndEndOnUnmount) {
  g_log.clear();
  g_ticks = 0;
  ui::HeadlessHost host;
  ui::Signal<bool> show(true);
  g_show = &show;
  host.mount(ui::component(MaybeTicker));
  ASSERT_TRUE(host.run_until([&] { return g_ticks >= 3; }, 2s));
  EXPECT_EQ(host.text(host.find("p")), std::to_string(g_ticks)) << "each tick re-rendered the text";
  show.set(false);
  host.poll();
  // Taken after the poll, so a tick that still ran there is not held against the task. The 30 ms
  // that follow would fit about six more 5 ms ticks.
  int at_unmount = g_ticks;
  host.run_for(30ms);
  EXPECT_EQ(g_ticks, at_unmount);
  EXPECT_EQ(g_log, (std::vector<std::string>{"task ended"}));
  EXPECT_EQ(host.html(), "<p>gone</p>");
}

namespace {

Element Blocking() {
  auto result = ui::use_signal(std::string("waiting"));
  ui::use_task([result]() -> ui::Task {
    auto ui_thread = std::this_thread::get_id();
    auto worker = co_await ui::run_blocking([] {
      std::this_thread::sleep_for(10ms);
      return std::this_thread::get_id();
    });
    bool back_on_ui = std::this_thread::get_id() == ui_thread;
    result.set(worker != ui_thread && back_on_ui ? "done elsewhere" : "wrong thread");
    try {
      // A body that just throws would deduce void, hence the explicit int. The exception has to
      // cross from the worker to this co_await for the catch below to see it.
      co_await ui::run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      result.set(result.peek() + ", " + e.what());
    }
  });
  return el("p").text(result.get());
}

}  // namespace

TEST(TaskTest, BlockingWorkRunsOffTheUiThreadAndResumesOnIt) {
  ui::HeadlessHost host;
  host.mount(ui::component(Blocking));
  // The comma is the real end mark: it is appended in the catch block, while the intermediate
  // "done elsewhere" already passes the first half of the condition.
  ASSERT_TRUE(host.run_until([&] { return host.text(host.find("p")) != "waiting" && host.text(host.find("p")).find(',') != std::string::npos; }, 2s))
      << host.html();
  EXPECT_EQ(host.text(host.find("p")), "done elsewhere, boom");
}

namespace {

// The shape of a theme watcher: a long-lived script that sends values back.
Element Watcher() {
  auto light = ui::use_signal(false);
  ui::use_task([light]() -> ui::Task {
    ui::Script script("send(matchMedia('(prefers-color-scheme: light)').matches);\nawait new Promise(() => {});");
    for (;;) {
      auto message = co_await script.next();
      // Two ways to end: no message, or one that is not a boolean. A sent false goes on, because
      // as_bool() is tested for presence here and its value is read on the next line.
      if (!message || !message->as_bool()) break;
      light.set(*message->as_bool());
    }
    g_log.push_back("watcher ended");
  });
  ui::use_drop([] { ui::run_script("cleanup();"); });
  return el("body-class").text(light.get() ? "light" : "dark");
}

}  // namespace

TEST(TaskTest, PageScriptsSendValuesBackToTheirTask) {
  g_log.clear();
  ui::HeadlessHost host;
  host.mount(ui::component(Watcher));
  host.poll();
  ASSERT_EQ(host.scripts().size(), 1u);
  auto id = host.scripts()[0].script;
  EXPECT_NE(id, 0u);
  EXPECT_NE(host.scripts()[0].body.find("await new Promise"), std::string::npos);
  host.send(id, "true");
  EXPECT_EQ(host.html(), "<body-class>light</body-class>");
  host.send(id, "false");
  EXPECT_EQ(host.html(), "<body-class>dark</body-class>");
  host.send(id, "\"not a boolean\"");
  EXPECT_EQ(g_log, (std::vector<std::string>{"watcher ended"}));
  host.unmount();
  ASSERT_EQ(host.scripts().size(), 2u);
  EXPECT_EQ(host.scripts()[1].script, 0u);
  EXPECT_EQ(host.scripts()[1].body, "cleanup();");
}

namespace {

Element CopyButton() {
  auto copied = ui::use_signal(std::optional<bool>());
  auto spawn = ui::use_spawner();
  // Three states in one optional: empty is idle, true a copy that worked, false one that failed.
  std::string label = !copied.get() ? "Copy" : *copied.get() ? "Copied" : "Failed";
  return el("button").text(label).on_click([copied, spawn] {
    copied.set(ui::write_clipboard("SOL summary").has_value());
    spawn([copied]() -> ui::Task {
      co_await ui::sleep_for(20ms);
      copied.set(std::nullopt);
    });
  });
}

}  // namespace

TEST(TaskTest, HandlersStartBoundTasksAndReachTheClipboard) {
  ui::HeadlessHost host;
  host.mount(ui::component(CopyButton));
  host.click("button");
  EXPECT_EQ(host.text(host.find("button")), "Copied");
  EXPECT_EQ(host.clipboard(), (std::vector<std::string>{"SOL summary"}));
  ASSERT_TRUE(host.run_until([&] { return host.text(host.find("button")) == "Copy"; }, 2s));
  host.fail_clipboard("no clipboard");
  host.click("button");
  EXPECT_EQ(host.text(host.find("button")), "Failed");
  host.unmount();  // the pending reset ends with the button
  host.run_for(40ms);
  EXPECT_EQ(host.html(), "");
}

TEST(TaskTest, ThePostFunctionBringsOtherThreadsOntoTheUiThread) {
  ui::HeadlessHost host;
  // The unary plus below turns the lambda into a plain function pointer, which a capturing lambda
  // cannot become; a static is reachable without a capture.
  static ui::Post* post;
  ui::Post keep;
  post = &keep;
  host.mount(ui::component(+[]() {
    *post = ui::use_post();
    return Element();
  }));
  std::atomic<bool> ran_on_ui{false};
  auto ui_thread = std::this_thread::get_id();
  // Joined before the poll, so the function is already posted when the poll runs it. Run inline by
  // the posting thread, it would store false.
  std::thread([&] { keep([&] { ran_on_ui = std::this_thread::get_id() == ui_thread; }); }).join();
  host.poll();
  EXPECT_TRUE(ran_on_ui);
}
