// The one waiting primitive under Watch, Channel and spawn_blocking: a
// coroutine parks on a WaitList of some shared state until another thread
// wakes it, and it resumes on its own executor. Nothing is handed over in the
// wake itself: the woken coroutine re-reads the shared state under its mutex.
// That is what makes every wait cancellable without losing a value; a value
// is only ever taken by code that runs after the wait has returned.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace platform::rt::detail {

struct WaitNode;

// Base of every state that coroutines wait on. The mutex guards the derived
// state and every WaitList in it.
struct WaitState {
  std::mutex mutex;
};

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  // Both are called with the owner's mutex held. A woken waiter is posted to
  // its own executor, so no waiter ever runs on the waker's thread.
  void wake_one();
  void wake_all();
  [[nodiscard]] bool empty() const { return nodes_.empty(); }

 private:
  friend struct WaitNode;
  friend struct WaitAccess;
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

// Suspends until `list` is woken, or returns on the next turn of the caller's
// executor when `ready()` (called once, under owner->mutex) already holds.
// Either way the caller re-checks its state afterwards. A cancellation
// (terminal, partial or total) throws boost::system::system_error with
// operation_aborted, also when it comes after a wake that had not yet
// resumed the caller; such a wake is passed on to the next waiter.
boost::asio::awaitable<void> wait(std::shared_ptr<WaitState> owner, WaitList& list, std::function<bool()> ready);

}  // namespace platform::rt::detail
