#include "platform/rt/blocking.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <pthread.h>
#include <thread>

namespace platform::rt::detail {

namespace {

// Threads for blocking calls. A job never waits for a thread while fewer
// than kMaxThreads are busy, so one long job (a read of standard input, a
// download) cannot hold up the others; a thread idle for kKeepAlive ends.
class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 64;
  static constexpr std::chrono::seconds kKeepAlive{10};

  void submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // A thread that was notified but has not woken yet still counts as idle
    // and its job is still queued, so this also covers jobs that arrive in a
    // burst.
    if (jobs_.size() > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      std::thread(&BlockingPool::work, this).detach();
    }
    wake_.notify_one();
  }

 private:
  void work() {
    pthread_setname_np(pthread_self(), "rt-blocking");
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
      }
      ++idle_;
      const bool has_job = wake_.wait_for(lock, kKeepAlive, [this] { return !jobs_.empty(); });
      --idle_;
      if (!has_job) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace

void run_blocking(std::function<void()> job) {
  // Never destroyed: its detached threads may outlive static destruction.
  static BlockingPool* pool = new BlockingPool;
  pool->submit(std::move(job));
}

}  // namespace platform::rt::detail
