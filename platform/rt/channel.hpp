// Bounded multi-producer, single-consumer channel.
//
// Senders (copyable) and the receiver (move-only) may live on different
// threads and executors; every waiting coroutine resumes on its own executor.
// A send or receive may be cancelled (raced against a timer with the
// awaitable operators, or through a cancellation slot) without losing or
// duplicating a value: a value changes hands only after the wait is over,
// in code that runs on the caller's executor without suspending again. On a
// strand or a single-threaded context a cancelled receive therefore leaves
// the value in the channel and a cancelled send leaves nothing behind.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/rt/error.hpp"
#include "platform/rt/wait.hpp"

namespace platform::rt {

inline constexpr const char* kChannelClosed = "channel closed";
inline constexpr const char* kNoCapacity = "no available capacity";

namespace detail {

// A first-in first-out queue in one array that doubles as it fills: unlike
// a std::deque it allocates nothing once it has grown to the channel's
// working size, however many values pass through.
template <class T>
class Ring {
 public:
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t size() const { return size_; }
  T& front() { return *slots_[head_]; }
  T& operator[](std::size_t i) { return *slots_[(head_ + i) % slots_.size()]; }

  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  // Keeps the array.
  void clear() {
    while (size_ != 0) pop_front();
    head_ = 0;
  }
  void swap(Ring& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(8, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) bigger[i].emplace(std::move((*this)[i]));
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct ChannelState : WaitState {
  explicit ChannelState(std::size_t capacity_) : capacity(capacity_) {}

  Ring<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  // Set by Receiver::close() and when the receiver goes: no send succeeds
  // any more, but the receiver may still drain what is buffered.
  bool closed = false;
  WaitList recv_waiters;  // the receiver in recv()
  WaitList send_waiters;  // senders waiting for room

  bool finished() const { return closed || senders == 0; }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // An empty sender: every send fails with "channel closed".
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room, then queues the value. Fails with "channel closed" when
  // the receiver is gone or closed, also while waiting.
  boost::asio::awaitable<Result<void>> send(T value) {
    auto state = state_;
    if (!state) co_return fail(kChannelClosed);
    auto* s = state.get();
    std::function<bool()> ready = [s] { return s->closed || s->queue.size() < s->capacity; };
    for (;;) {
      auto w = detail::wait(state, s->send_waiters, ready);
      co_await std::move(w);
      std::lock_guard lock(s->mutex);
      if (s->closed) co_return fail(kChannelClosed);
      if (s->queue.size() < s->capacity) {
        s->queue.push_back(std::move(value));
        s->recv_waiters.wake_one();
        co_return Result<void>{};
      }
    }
  }

  // Queues the value only if there is room now. Fails with "channel closed"
  // or "no available capacity"; the value is then dropped.
  Result<void> try_send(T value) {
    if (!state_) return fail(kChannelClosed);
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return fail(kChannelClosed);
    if (state_->queue.size() >= state_->capacity) return fail(kNoCapacity);
    state_->queue.push_back(std::move(value));
    state_->recv_waiters.wake_one();
    return {};
  }

  // Queues values from the front of `values`, in order, as long as there is
  // room now, under one lock and with at most one wake of the receiver: a
  // batch costs the receiver one hand-off, not one per value. Returns how
  // many went in: those first values are moved from, the rest untouched.
  // Fails with "channel closed", nothing taken.
  Result<std::size_t> try_send_some(std::span<T> values) {
    if (!state_) return fail(kChannelClosed);
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return fail(kChannelClosed);
    const std::size_t room = state_->capacity - std::min(state_->capacity, state_->queue.size());
    const std::size_t n = std::min(room, values.size());
    for (std::size_t i = 0; i < n; ++i) state_->queue.push_back(std::move(values[i]));
    if (n > 0) state_->recv_waiters.wake_one();
    return n;
  }

  // True when the receiver is gone or closed.
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  [[nodiscard]] std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // Senders of the same channel compare equal.
  friend bool operator==(const Sender& a, const Sender& b) { return a.state_ == b.state_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->recv_waiters.wake_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  // An empty receiver: recv() yields nothing at once.
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Buffered values are dropped and waiting senders fail.
  ~Receiver() { release(); }

  // The next value, waiting for one; nothing once the channel is closed (all
  // senders gone or close() called) and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    std::optional<T> value;
    auto received = receive([&value](detail::ChannelState<T>& s) { value = take(s); });
    co_await std::move(received);
    co_return value;
  }

  // Waits as recv() does, then moves every buffered value (at least one) to
  // the end of `out`, in order, under one lock; false once the channel is
  // closed and drained. Cancelled as recv() is, leaving every value in the
  // channel.
  boost::asio::awaitable<bool> recv_all(std::vector<T>& out) {
    return receive([&out](detail::ChannelState<T>& s) { take_all(s, out); });
  }

  // The next value if one is buffered.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    return take(*state_);
  }

  // Refuses every further send (waiting senders fail with "channel closed");
  // what is buffered can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->send_waiters.wake_all();
  }

  // True when no further value can arrive: closed or every sender gone.
  // Buffered values may still be waiting.
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished();
  }

  // Number of buffered values.
  [[nodiscard]] std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  [[nodiscard]] std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  [[nodiscard]] bool valid() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Waits until a value is buffered or none can come any more; in the first
  // case `take_values` takes what it wants under the mutex and the result is
  // true.
  template <class Take>
  boost::asio::awaitable<bool> receive(Take take_values) {
    auto state = state_;
    if (!state) co_return false;
    auto* s = state.get();
    std::function<bool()> ready = [s] { return !s->queue.empty() || s->finished(); };
    for (;;) {
      auto w = detail::wait(state, s->recv_waiters, ready);
      co_await std::move(w);
      std::lock_guard lock(s->mutex);
      if (!s->queue.empty()) {
        take_values(*s);
        co_return true;
      }
      if (s->finished()) co_return false;
    }
  }

  // Called with the mutex held and the queue not empty.
  static std::optional<T> take(detail::ChannelState<T>& s) {
    std::optional<T> value(std::move(s.queue.front()));
    s.queue.pop_front();
    s.send_waiters.wake_one();
    return value;
  }

  // Called with the mutex held.
  static void take_all(detail::ChannelState<T>& s, std::vector<T>& out) {
    const std::size_t n = s.queue.size();
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(s.queue[i]));
    s.queue.clear();
    for (std::size_t i = 0; i < n && !s.send_waiters.empty(); ++i) s.send_waiters.wake_one();
  }

  void release() {
    if (!state_) return;
    detail::Ring<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      dropped.swap(state_->queue);
      state_->send_waiters.wake_all();
    }
    // The values are destroyed outside the lock: one may hold a sender of
    // this very channel.
    dropped.clear();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel with room for `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  Receiver<T> receiver(state);
  return {Sender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace platform::rt
