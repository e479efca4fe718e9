// Runs one coroutine to its end on a context driven by the test's thread.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace rt_test {

// The task runs on the calling thread, one handler at a time, and its exception is rethrown here.
// Work left on the context stays queued for a later call.
template <class T>
T drive(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    // An earlier run that used up the work leaves the context stopped, and then run_one() would
    // return 0 at once.
    context.restart();
    while (!done && context.run_one() > 0) {
    }
    if (!done) throw std::runtime_error("the task never finished");
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      // A failed task arrives here with a default-constructed value, so the error is checked
      // before out is read.
      out.emplace(std::move(value));
      done = true;
    });
    context.restart();
    while (!done && context.run_one() > 0) {
    }
    if (!done) throw std::runtime_error("the task never finished");
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

}  // namespace rt_test
