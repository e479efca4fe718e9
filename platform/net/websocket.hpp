// The WebSocket client every streaming feed connects through.
//
//   auto connected = co_await ws_connect(executor, "wss://stream.example.com:9443/ws");
//   if (!connected) ... connected.error() says what failed: resolving, connecting, TLS, the upgrade ...
//   auto& ws = **connected;
//   co_await ws.send_text(subscribe);
//   for (;;) { auto frame = co_await ws.read(); ... }
//
// "wss://" is TLS with the peer verified against the system's certificate
// authorities (the OpenSSL default paths, so SSL_CERT_FILE and SSL_CERT_DIR
// apply), the host name sent as SNI and checked against the certificate.
// "ws://" is plain TCP, for loopback servers.
//
// The client answers the peer's Ping frames with Pongs by itself, and still
// hands every Ping and Pong to the reader: to a feed, any frame is traffic.
//
// One read and any number of sends may be in progress at once, from different
// coroutines and threads: the connection runs on a strand of its own, and
// sends are written one after another in the order they were made.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/error.hpp"

namespace platform::net {

using platform::rt::Error;
using platform::rt::Result;

enum class WsFrameKind : std::uint8_t { Text, Binary, Ping, Pong, Close };

struct WsFrame {
  WsFrameKind kind = WsFrameKind::Text;
  // The text, the bytes, the control frame's payload, or the Close reason.
  std::string data;
  // Close only: the status code, absent when the peer's Close carried none.
  std::optional<std::uint16_t> close_code;

  bool operator==(const WsFrame&) const = default;
};

struct WsOptions {
  // Resolving, TCP, TLS and the upgrade together: a peer that never answers
  // must not hold a reconnecting feed for minutes.
  std::chrono::milliseconds connect_timeout{10'000};
  // How long close() waits for the peer to answer its Close frame.
  std::chrono::milliseconds close_timeout{2'000};
  // A longer incoming message fails the connection.
  std::size_t max_message_size = 16 * 1024 * 1024;
  // A PEM file whose certificates are trusted instead of the system's (for
  // a loopback TLS server in tests).
  std::optional<std::string> ca_file;
};

// The parts of a ws:// or wss:// URL that a connection needs.
struct WsUrl {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least; the fragment is never sent

  // "host" or "host:port" when the port is not the scheme's default.
  [[nodiscard]] std::string host_header() const;
  // scheme://host:port/path, without the query (which may carry data that
  // does not belong in a log line).
  [[nodiscard]] std::string display() const;

  bool operator==(const WsUrl&) const = default;
};

// Rejects other schemes, user credentials, a missing host, a bad port and
// any space or control character.
Result<WsUrl> parse_ws_url(std::string_view url);

class WsBatch;

class WsConnection {
 public:
  struct Impl;
  explicit WsConnection(std::shared_ptr<Impl> impl);
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;
  // Drops the TCP connection at once, without a Close frame. A read or send
  // still in progress completes with an error; it may outlive this object.
  ~WsConnection();

  // Completes once the frame has been written out to the socket.
  boost::asio::awaitable<Result<void>> send_text(std::string text);
  // A Ping frame; the payload holds at most 125 bytes.
  boost::asio::awaitable<Result<void>> send_ping(std::string payload = {});

  // The next frame. After a Close frame, or once the connection has failed
  // or been closed, an error. Only one read at a time. Cancelling a read
  // (racing it against a timer) throws operation_aborted, as Asio's own
  // operations do, and loses nothing: the connection stays open and the
  // frame being received is the next read's.
  boost::asio::awaitable<Result<WsFrame>> read();
  // Every frame received and not yet read, in order, at least one: waits
  // as read() does while there is none. The frames are the ones successive
  // reads would return; the error comes only once none is left before it.
  // Cancelled as read() is, and not at the same time as a read().
  boost::asio::awaitable<Result<std::vector<WsFrame>>> read_batch();
  // The same, in one buffer, with no allocation per frame: the client reads
  // the messages straight into the batch it hands over, and `storage` (the
  // last batch, done with) lends its memory to the next one, so that a
  // steady stream allocates nothing.
  boost::asio::awaitable<Result<WsBatch>> read_batch(WsBatch storage);

  // Sends a Close frame (1000, normal closure) after the sends already made,
  // waits up to WsOptions::close_timeout for the peer's answer and drops the
  // connection. A read in progress completes with an error at once.
  boost::asio::awaitable<void> close();

 private:
  std::shared_ptr<Impl> impl_;
};

// Frames in order, their data side by side in one buffer. A frame's data
// stays valid while the batch is neither changed nor destroyed.
class WsBatch {
 public:
  struct Frame {
    WsFrameKind kind = WsFrameKind::Text;
    std::string_view data;
    std::optional<std::uint16_t> close_code;
  };

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] Frame operator[](std::size_t i) const {
    const Entry& e = entries_[i];
    return Frame{e.kind, std::string_view(bytes_).substr(e.offset, e.size), e.close_code};
  }
  [[nodiscard]] Frame back() const { return (*this)[entries_.size() - 1]; }

  void push_back(WsFrameKind kind, std::string_view data, std::optional<std::uint16_t> close_code = std::nullopt) {
    entries_.push_back(Entry{bytes_.size(), data.size(), kind, close_code});
    bytes_.append(data);
  }
  // Keeps the memory.
  void clear() {
    bytes_.clear();
    entries_.clear();
  }

 private:
  friend struct WsConnection::Impl;
  struct Entry {
    std::size_t offset = 0;
    std::size_t size = 0;
    WsFrameKind kind = WsFrameKind::Text;
    std::optional<std::uint16_t> close_code;
  };
  std::string bytes_;
  std::vector<Entry> entries_;
};

// Resolves, connects, completes TLS for wss:// and the WebSocket upgrade.
// The completion comes back on the awaiting coroutine's executor; the
// connection's own work runs on a strand of `executor`, whose context must
// outlive the connection. Not cancellable: WsOptions::connect_timeout bounds
// it instead.
boost::asio::awaitable<Result<std::unique_ptr<WsConnection>>> ws_connect(boost::asio::any_io_executor executor,
                                                                         std::string url, WsOptions options = {});

}  // namespace platform::net
