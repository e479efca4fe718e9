// A loopback WebSocket exchange that costs the benchmark next to nothing:
// it answers the upgrade, then on each call of play() writes a burst of
// frames encoded once beforehand, in writes of a quarter of a megabyte, as
// fast as the socket takes them. It runs on a thread of its own and keeps
// that thread's CPU time, so that a benchmark can take the sender's share
// out of the process's.
//
// What the client sends (subscribes, pings) is read and thrown away; the
// sender never answers a ping, which a burst makes up for as traffic.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/fakes/ws_raw.hpp"

namespace bench {

// The CPU time of the calling thread / of the whole process.
inline std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
inline std::chrono::nanoseconds process_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// One server-to-client frame appended to `out`.
inline void append_frame(std::string& out, std::string_view payload, bool binary = false) {
  out += fakes::server_frame(binary ? 0x2 : 0x1, payload);
}

class LoopbackSender {
 public:
  // `bursts`: each one the encoded frames of one play(), in turn.
  explicit LoopbackSender(std::vector<std::string> bursts) : bursts_(std::move(bursts)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("loopback sender: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~LoopbackSender() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  LoopbackSender(const LoopbackSender&) = delete;
  LoopbackSender& operator=(const LoopbackSender&) = delete;

  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  // Waits until a client has completed its upgrade; false after `limit`.
  bool wait_connected(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return connected_; });
  }

  // Writes the next burst (bursts are played in turn); returns once the
  // last byte is in the socket. False when no client is connected.
  bool play() {
    std::unique_lock lock(mutex_);
    if (!connected_) return false;
    ++requested_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return played_ == requested_ || !connected_; });
    return played_ == requested_;
  }

  // The sender thread's CPU time so far.
  [[nodiscard]] std::chrono::nanoseconds cpu() const { return std::chrono::nanoseconds(cpu_ns_.load()); }

 private:
  void run() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      if (upgrade(fd)) serve(fd);
      ::close(fd);
      {
        std::lock_guard lock(mutex_);
        connected_ = false;
        if (stopping_) break;
      }
      changed_.notify_all();
      note_cpu();
    }
    note_cpu();
  }

  bool upgrade(int fd) {
    if (!fakes::accept_upgrade(fd)) return false;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    connected_ = true;
    changed_.notify_all();
    return true;
  }

  void serve(int fd) {
    std::size_t next_burst = 0;
    for (;;) {
      bool due = false;
      {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_ || requested_ > played_; });
        if (stopping_) return;
        due = requested_ > played_;
      }
      if (!discard_input(fd)) return;
      note_cpu();
      if (!due) continue;
      const bool ok = write_all(fd, bursts_[next_burst++ % bursts_.size()]);
      note_cpu();
      {
        std::lock_guard lock(mutex_);
        ++played_;
      }
      changed_.notify_all();
      if (!ok) return;
    }
  }

  // Reads whatever the client sent; false once it has gone.
  static bool discard_input(int fd) {
    char sink[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return true;
      const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n <= 0) return false;
    }
  }

  static bool write_all(int fd, std::string_view bytes) {
    constexpr std::size_t chunk = 256 * 1024;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), std::min(chunk, bytes.size()), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void note_cpu() { cpu_ns_.store(thread_cpu().count()); }

  std::vector<std::string> bursts_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<std::int64_t> cpu_ns_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  bool stopping_ = false;
  std::uint64_t requested_ = 0;
  std::uint64_t played_ = 0;
};

}  // namespace bench
