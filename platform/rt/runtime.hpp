// Running coroutines: a Runtime (an io_context and its worker threads),
// detached tasks whose failures are reported instead of lost, and sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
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

// One io_context run by `workers` threads, started by the constructor. An
// exception escaping a handler is written to standard error and the worker
// goes on. With more than one worker, tasks that share state without a
// channel, or that race a channel operation against a timer, belong on one
// strand (boost::asio::make_strand(rt.executor())).
class Runtime {
 public:
  // `thread_name` (at most 15 bytes are kept) names the worker threads.
  explicit Runtime(std::size_t workers = 1, std::string thread_name = "rt-worker");
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins: tasks still suspended are destroyed with the context.
  ~Runtime();

  // Starts the workers again after join() or stop(); no effect while they run.
  void start();
  // Makes the workers return as soon as they finish their current handler.
  void stop();
  // Waits for the workers. Without stop(), they return once no task or
  // pending operation is left. Not to be called from a worker.
  void join();

  [[nodiscard]] boost::asio::any_io_executor executor() { return context_.get_executor(); }
  [[nodiscard]] boost::asio::io_context& context() { return context_; }
  [[nodiscard]] std::size_t workers() const { return workers_; }

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::size_t workers_;
  std::string thread_name_;
};

}  // namespace platform::rt
