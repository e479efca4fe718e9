#include "platform/rt/runtime.hpp"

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

Runtime::Runtime(std::size_t workers, std::string thread_name)
    : context_(static_cast<int>(workers == 0 ? 1 : workers)),
      workers_(workers == 0 ? 1 : workers),
      thread_name_(std::move(thread_name)) {
  if (thread_name_.size() > 15) thread_name_.resize(15);
  start();
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  if (!threads_.empty()) return;
  context_.restart();
  work_.emplace(context_.get_executor());
  threads_.reserve(workers_);
  for (std::size_t i = 0; i < workers_; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), thread_name_.c_str());
      // A handler that throws (a task started with co_spawn and `detached`,
      // say) ends only itself, not the worker and with it the process.
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
          fmt::print(stderr, "runtime worker caught an exception: {}\n", exception_text(std::current_exception()));
        }
      }
    });
  }
}

void Runtime::stop() { context_.stop(); }

void Runtime::join() {
  work_.reset();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace platform::rt
