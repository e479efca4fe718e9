#include "platform/rt/runtime.hpp"

#include <algorithm>
#include <exception>
#include <pthread.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace platform::rt {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task, ErrorHandler on_error) {
  boost::asio::co_spawn(executor, std::move(task), [on_error = std::move(on_error)](std::exception_ptr error) {
    if (!error) return;
    const std::string what = exception_text(error);
    if (on_error) {
      on_error(what);
    } else {
      fmt::print(stderr, "detached task ended by an exception: {}\n", what);
    }
  });
}

boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// An io_context for one thread, whose pending handlers can be destroyed
// while the other workers' contexts still exist.
struct Runtime::Context : boost::asio::io_context {
  Context() : boost::asio::io_context(1) {}
  using boost::asio::io_context::shutdown;
};

Runtime::Runtime(std::size_t workers, std::string thread_name) : thread_name_(std::move(thread_name)) {
  if (thread_name_.size() > 15) thread_name_.resize(15);
  // One thread per context: Asio then keeps what a handler posts to its own
  // context on that thread, and never wakes a second thread to take over
  // the reactor while the first runs handlers.
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i)
    contexts_.push_back(std::make_unique<Context>());
  start();
}

Runtime::~Runtime() {
  stop();
  join();
  // A task destroyed on one worker may still wake a task of another (a
  // channel end it held): every context's handlers go first, while all of
  // them can still take a post, and only then are the contexts freed.
  for (auto& context : contexts_) context->shutdown();
  contexts_.clear();
}

boost::asio::any_io_executor Runtime::executor() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

void Runtime::start() {
  if (!threads_.empty()) return;
  threads_.reserve(contexts_.size());
  for (auto& owned : contexts_) {
    boost::asio::io_context& context = *owned;
    context.restart();
    work_.emplace_back(context.get_executor());
    threads_.emplace_back([this, &context] {
      pthread_setname_np(pthread_self(), thread_name_.c_str());
      // A handler that throws (a task started with co_spawn and `detached`,
      // say) ends only itself, not the worker and with it the process.
      for (;;) {
        try {
          context.run();
          return;
        } catch (...) {
          fmt::print(stderr, "runtime worker caught an exception: {}\n", exception_text(std::current_exception()));
        }
      }
    });
  }
}

void Runtime::stop() {
  for (auto& context : contexts_) context->stop();
}

void Runtime::join() {
  work_.clear();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace platform::rt
