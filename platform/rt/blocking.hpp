// Blocking work off the runtime: spawn_blocking runs a function on a pool of
// threads kept for blocking calls, and resumes the awaiting coroutine on its
// own executor with the function's result or exception.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/rt/wait.hpp"

namespace platform::rt {

namespace detail {

// Queues `job` on the blocking pool. The pool starts a thread whenever no
// idle one is there (up to a bound), and idle threads end after a while.
void run_blocking(std::function<void()> job);

template <class R>
struct BlockingJob : WaitState {
  bool done = false;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  WaitList waiters;
};

}  // namespace detail

// Runs `fn()` on the blocking pool. Cancelling the await (for instance with
// timeout()) resumes the caller at once with operation_aborted; the function
// itself cannot be stopped: it runs to its end and its result is dropped.
template <class F>
auto spawn_blocking(F fn) -> boost::asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> {
  using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
  auto job = std::make_shared<detail::BlockingJob<R>>();
  auto work = std::make_shared<F>(std::move(fn));
  detail::run_blocking([job, work] {
    std::exception_ptr error;
    decltype(job->result) result{};
    try {
      if constexpr (std::is_void_v<R>) {
        (*work)();
        result = true;
      } else {
        result.emplace((*work)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(job->mutex);
    job->done = true;
    job->error = error;
    job->result = std::move(result);
    job->waiters.wake_all();
  });
  auto* j = job.get();
  std::function<bool()> ready = [j] { return j->done; };
  for (;;) {
    auto w = detail::wait(job, j->waiters, ready);
    co_await std::move(w);
    std::unique_lock lock(j->mutex);
    if (!j->done) continue;
    if (j->error) std::rethrow_exception(j->error);
    if constexpr (std::is_void_v<R>) {
      co_return;
    } else {
      co_return std::move(*j->result);
    }
  }
}

}  // namespace platform::rt
