// Running coroutines: a Runtime (worker threads, an io_context each),
// detached tasks whose failures are reported instead of lost, and sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace platform::rt {

// Told the text of an exception that ended a detached task.
using ErrorHandler = std::function<void(std::string_view what)>;

// Starts `task` on `executor`, detached. An exception that ends it goes to
// `on_error`, or to standard error when no handler is given.
void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
           ErrorHandler on_error = {});

// The message of the exception `error` holds, "unknown exception" for one
// that is not a std::exception: the text a failed task is reported with.
std::string exception_text(const std::exception_ptr& error);

// Whether `error` is Asio's operation_aborted, the way a cancelled task ends:
// an ending on purpose, not a failure to report.
bool is_operation_aborted(const std::exception_ptr& error);

// Suspends the calling coroutine; cancellable.
boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when);

// `workers` threads, each running an io_context of its own, started by the
// constructor. A task stays on the worker it was started on: its handlers,
// timers and sockets never wake another thread, and what it posts to itself
// runs on that thread without a wake. executor() hands the workers out in
// turn, so tasks started with separate calls spread over them; what shares
// state without a channel must therefore be started on one executor (and one
// strand of it, as everywhere in Asio). Channels hand values between workers.
// An exception escaping a handler is written to standard error and the
// worker goes on.
class Runtime {
 public:
  // `thread_name` (at most 15 bytes are kept) names the worker threads.
  explicit Runtime(std::size_t workers = 1, std::string thread_name = "rt-worker");
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins: tasks still suspended are destroyed with the contexts.
  ~Runtime();

  // Starts the workers again after join() or stop(); no effect while they run.
  void start();
  // Makes the workers return as soon as they finish their current handler.
  void stop();
  // Waits for the workers. Without stop(), they return once no task or
  // pending operation is left. Not to be called from a worker.
  void join();

  // The next worker's executor, round robin; thread-safe.
  [[nodiscard]] boost::asio::any_io_executor executor();
  [[nodiscard]] std::size_t workers() const { return contexts_.size(); }

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  struct Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<Guard> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::string thread_name_;
};

}  // namespace platform::rt
