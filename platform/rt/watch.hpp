// Latest-value channel: one sender replaces the value, any number of
// receivers read copies of it. Each receiver remembers the version it has
// seen, so it can tell (or wait until) the value was replaced since.
//
// Thread-safe across threads and executors: the sender and each receiver may
// live on different ones. A single endpoint object is used by one task at a
// time. Reading holds the channel's lock only for the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/rt/error.hpp"
#include "platform/rt/wait.hpp"

namespace platform::rt {

inline constexpr const char* kWatchClosed = "channel closed";

namespace detail {

template <class T>
struct WatchState : WaitState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_alive = true;
  WaitList changed_waiters;  // receivers in changed()
  WaitList closed_waiters;   // the sender in closed()
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value, bumps the version and wakes every receiver waiting in
  // changed(). The value is stored even when no receiver is left (a later
  // subscribe() sees it); the result then fails with "channel closed".
  Result<void> send(T value) {
    bool no_receivers = false;
    {
      std::lock_guard lock(state_->mutex);
      std::swap(state_->value, value);
      ++state_->version;
      no_receivers = state_->receivers == 0;
      state_->changed_waiters.wake_all();
    }
    // `value` now holds the old value: it is destroyed here, outside the lock.
    if (no_receivers) return fail(kWatchClosed);
    return {};
  }

  // A copy of the current value.
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // True when no receiver is left.
  [[nodiscard]] bool is_closed() const { return receiver_count() == 0; }

  // Completes once no receiver is left (at once when none is).
  boost::asio::awaitable<void> closed() {
    auto state = state_;
    auto* s = state.get();
    std::function<bool()> ready = [s] { return s->receivers == 0; };
    for (;;) {
      auto w = detail::wait(state, s->closed_waiters, ready);
      co_await std::move(w);
      std::lock_guard lock(s->mutex);
      if (s->receivers == 0) co_return;
    }
  }

  // A new receiver that has seen the current value.
  [[nodiscard]] WatchReceiver<T> subscribe() const;

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      state_->changed_waiters.wake_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  // An empty receiver: only valid(), assignment and destruction may be used.
  WatchReceiver() = default;

  // A copy is another receiver that has seen what this one has seen.
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) {
      WatchReceiver copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // A copy of the current value; what counts as seen is unchanged.
  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, which from now on counts as seen.
  T get_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Whether the value was replaced since it was last seen; fails with
  // "channel closed" once the sender is gone.
  [[nodiscard]] Result<bool> has_changed() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->sender_alive) return fail(kWatchClosed);
    return state_->version != seen_;
  }

  // Waits until the value is newer than the one seen and marks it seen (read
  // it with get()). Fails with "channel closed" when the sender is gone and
  // nothing unseen is left. Cancellable: a cancelled wait marks nothing.
  boost::asio::awaitable<Result<void>> changed() {
    auto state = state_;
    auto* s = state.get();
    std::function<bool()> ready = [s, this] { return s->version != seen_ || !s->sender_alive; };
    for (;;) {
      auto w = detail::wait(state, s->changed_waiters, ready);
      co_await std::move(w);
      std::lock_guard lock(s->mutex);
      if (s->version != seen_) {
        seen_ = s->version;
        co_return Result<void>{};
      }
      if (!s->sender_alive) co_return fail(kWatchClosed);
    }
  }

  // The version of the value the channel holds now (0 for the first value).
  [[nodiscard]] std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // The version this receiver has seen.
  [[nodiscard]] std::uint64_t seen_version() const { return seen_; }

  // True once the sender is gone.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // Receivers of the same channel compare equal, whatever they have seen.
  friend bool operator==(const WatchReceiver& a, const WatchReceiver& b) { return a.state_ == b.state_; }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);

  // Takes over a receiver already counted in `state`.
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->receivers == 0) state_->closed_waiters.wake_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t version = 0;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    version = state_->version;
  }
  return WatchReceiver<T>(state_, version);
}

// A latest-value channel holding `initial` as version 0, which the returned
// receiver counts as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  state->receivers = 1;
  WatchReceiver<T> receiver(state, 0);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace platform::rt
