// The application's window under a (virtual) display, against the loopback
// fakes of every exchange, the aggregator and the scanner's sources, in a
// home folder of its own.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/window/window.hpp"
#include "src/app.hpp"
#include "src/window_main.hpp"
#include "tests/support/window_home.hpp"

extern char** environ;

namespace tolvane::testing {

// fake_markets as a child process: it listens on 127.0.0.1, prints where,
// and quotes until its standard input closes.
class FakeMarketsProcess {
 public:
  FakeMarketsProcess() {
    const std::string bin = std::string(TOLVANE_BINARY_DIR) + "/tests/e2e/e2e_fake_markets";
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    fcntl(input_, F_SETFD, FD_CLOEXEC);
    if (spawned != 0) {
      pid_ = 0;
      close(from_child[0]);
      return;
    }
    std::string line;
    char c = 0;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(from_child[0]);
    info = nlohmann::json::parse(line, nullptr, false);
  }
  ~FakeMarketsProcess() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  FakeMarketsProcess(const FakeMarketsProcess&) = delete;
  FakeMarketsProcess& operator=(const FakeMarketsProcess&) = delete;

  // One line to the fakes, e.g. "move" to start their price moves.
  void send(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    if (input_ >= 0) {
      EXPECT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
  }

  nlohmann::json info;

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};

// The application's window against the fakes, its data and settings folders
// fresh for each test inside the program's temporary home, and its trade
// settings pointing at the fakes' Solana node (balances and dry runs). The
// window opens in open_window(), so that a test may pick its size.
class AppWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes.info.is_object()) << "fake_markets must start and say where it listens";
    for (const auto& [name, url] : fakes.info["env"].items()) setenv(name.c_str(), url.get<std::string>().c_str(), 1);
    home = test_support::window_home() / "app";
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    std::filesystem::create_directories(home / "data" / "Pellinor");
    std::ofstream(home / "data" / "Pellinor" / "trade.toml")
        << "rpc_url = \"" << fakes.info["rpc_url"].get<std::string>() << "\"\n";
  }

  void TearDown() override {
    // Dropping the window drops the root's channel ends: the market actor
    // sees its command channel close and the market-data thread ends.
    window.reset();
    // That thread is detached and may still write (a scan under way
    // finishes, cache file included): its folders go once it has ended.
    ASSERT_TRUE(market_data_ended()) << "the market-data thread is still running";
    std::filesystem::remove_all(home);
  }

  // The window at the application's own size, or at `width` by `height`.
  void open_window(int width = 0, int height = 0) {
    auto contexts = tolvane::start_market_data();
    ASSERT_TRUE(contexts) << contexts.error().message;
    auto config = tolvane::window_config();
    if (width > 0 && height > 0) {
      config.width = width;
      config.height = height;
    }
    auto opened = platform::window::Window::open(std::move(config));
    ASSERT_TRUE(opened) << opened.error().message;
    window = std::move(*opened);
    window->launch(platform::ui::component(tolvane::App), std::move(*contexts));
  }

  // Whether the market-data thread and its runtime's workers have ended,
  // waiting for them (up to a limit) by their thread names.
  static bool market_data_ended(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto running = [] {
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == "market-data" || name.starts_with("market-worker")) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string js(std::string_view script) {
    auto result = window->evaluate(script);
    EXPECT_TRUE(result) << script << ": " << (result ? "" : result.error().message);
    return result.value_or("");
  }

  // Polls the page until `script` yields `expected` (as JSON).
  bool wait_for(std::string_view script, std::string_view expected,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto result = window->evaluate(script);
      if (result && *result == expected) return true;
      if (result) last = *result;
      window->pump_until([] { return false; }, std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << script << " still gives " << last << ", not " << expected;
    return false;
  }

  // Types `text` into the field `selector` finds, as the page sees typing:
  // the new value, then an input event.
  void type(std::string_view selector, std::string_view text) {
    const std::string field = nlohmann::json(std::string(selector)).dump();
    const std::string value = nlohmann::json(std::string(text)).dump();
    js("(() => { const f = document.querySelector(" + field + "); f.value = " + value +
       "; f.dispatchEvent(new InputEvent('input', {bubbles: true, data: " + value +
       ", inputType: 'insertText'})); })()");
  }

  void screenshot(const std::string& name) {
    const auto path = std::filesystem::path(TOLVANE_BINARY_DIR) / name;
    auto shot = window->save_screenshot(path);
    ASSERT_TRUE(shot) << shot.error().message;
    EXPECT_GT(shot->colours, 16u) << name << " is nearly blank";
  }

  FakeMarketsProcess fakes;
  std::filesystem::path home;
  std::unique_ptr<platform::window::Window> window;
};

}  // namespace tolvane::testing
