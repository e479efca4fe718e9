// The UI thread's executor in the window: work runs on the GLib main loop's
// thread, so tasks may touch signals and widgets, while waiting (timers,
// sockets) is done by an io_context on a thread of its own that only wakes
// the main loop when something is ready. Internal to the window host.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

using GMainContext = struct _GMainContext;

namespace platform::window::detail {

class Job {
 public:
  virtual ~Job() = default;
  virtual void run() = 0;
};

template <class F>
class JobOf final : public Job {
 public:
  explicit JobOf(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

// Jobs in order on the main context's thread; thread-safe to push.
class MainLoopQueue : public std::enable_shared_from_this<MainLoopQueue> {
 public:
  explicit MainLoopQueue(GMainContext* context) : context_(context) {}
  void push(std::unique_ptr<Job> job);
  // Drops what is queued and everything pushed later.
  void close();
  bool idle();

 private:
  void run_all();
  std::mutex mutex_;
  std::deque<std::unique_ptr<Job>> jobs_;
  bool scheduled_ = false;
  bool closed_ = false;
  GMainContext* context_;
};

class MainLoopExecutor {
 public:
  MainLoopExecutor(std::shared_ptr<MainLoopQueue> queue, boost::asio::io_context* io)
      : queue_(std::move(queue)), io_(io) {}

  // I/O objects made from this executor register with the waiting thread's
  // io_context; their completions come back through execute().
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *io_; }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  MainLoopExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    queue_->push(std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(f)));
  }

  bool operator==(const MainLoopExecutor& other) const noexcept { return queue_ == other.queue_ && io_ == other.io_; }
  bool operator!=(const MainLoopExecutor& other) const noexcept { return !(*this == other); }

 private:
  std::shared_ptr<MainLoopQueue> queue_;
  boost::asio::io_context* io_;
};

}  // namespace platform::window::detail
