// Component-bound tasks: coroutines on the UI thread's executor that end
// when their component is dropped. They may wait on timers, on work handed to
// a blocking thread, and on values sent back by page scripts; they never block
// the UI thread. Cancellation is Asio's terminal cancellation: the task's
// pending wait throws operation_aborted, which ends it quietly.
//
// Include this header only where tasks are written: it brings in Asio's
// coroutine support, which the rest of the layer keeps out of its headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace platform::ui {

using Task = boost::asio::awaitable<void>;

namespace detail {
class TaskScope;
class ScriptState;
boost::asio::awaitable<void> blocking_call(std::function<void()> work);
}  // namespace detail

// Starts `start()` once, on the component's first render.
void use_task(std::function<Task()> start);

// Starts tasks bound to the component later, from a handler or an effect.
// Calling it after the component was dropped starts nothing.
class Spawner {
 public:
  void operator()(std::function<Task()> start) const;
  bool operator==(const Spawner& other) const;

 private:
  friend Spawner use_spawner();
  std::weak_ptr<detail::TaskScope> scope_;
};
Spawner use_spawner();

// The UI thread's executor (for timers and other Asio objects in a task).
boost::asio::any_io_executor ui_executor();

Task sleep_for(std::chrono::steady_clock::duration duration);

// Runs `work` on a blocking thread and resumes the task on the UI thread with
// its result (or its exception). When the task is cancelled meanwhile, the
// work still finishes on its thread and its result is dropped.
template <class F>
auto run_blocking(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<F>(std::move(work));
  if constexpr (std::is_void_v<R>) {
    std::function<void()> call = [job] { (*job)(); };
    co_await detail::blocking_call(std::move(call));
  } else {
    auto result = std::make_shared<std::optional<R>>();
    std::function<void()> call = [job, result] { result->emplace((*job)()); };
    co_await detail::blocking_call(std::move(call));
    co_return std::move(**result);
  }
}

// One value a page script sent back, as JSON text.
struct ScriptValue {
  std::string json;
  std::optional<bool> as_bool() const;  // set when the value is true or false
};

// A page script that sends values back: the script runs as the body of an
// async function whose parameter `send(value)` delivers `value` to next().
// The channel stays open while this object lives, so listeners the script
// installs can keep sending after it returns; it closes when the page goes
// away or the script throws.
class Script {
 public:
  explicit Script(std::string body);  // evaluates it now; on the UI thread
  ~Script();
  Script(Script&&) noexcept;
  Script& operator=(Script&&) noexcept;
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // The next value, or nothing once the channel is closed.
  boost::asio::awaitable<std::optional<ScriptValue>> next();
  std::uint64_t id() const;

 private:
  std::shared_ptr<detail::ScriptState> state_;
};

}  // namespace platform::ui
