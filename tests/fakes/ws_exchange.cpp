/*
 * Serves the WebSocket protocol by hand on one background thread that runs a Boost.Asio
 * io_context, while test threads script it and read what arrived. An accepted socket becomes a
 * Conn, which parses the HTTP upgrade, then decodes frames, records them and sends answers through
 * one write queue. State is split in two: the script and the open connections belong to the
 * background thread and are changed by posting work through run(), while the records sit behind a
 * mutex and a condition variable that the wait calls sleep on. Records outlive their sockets, so a
 * connection keeps its number.
 */
#include "tests/fakes/ws_exchange.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "tests/fakes/http_text.hpp"

namespace fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

WsMessage WsMessage::text(std::string text) { return {WsKind::Text, std::move(text), std::nullopt}; }
WsMessage WsMessage::binary(std::string bytes) { return {WsKind::Binary, std::move(bytes), std::nullopt}; }
WsMessage WsMessage::ping(std::string payload) { return {WsKind::Ping, std::move(payload), std::nullopt}; }
WsMessage WsMessage::pong(std::string payload) { return {WsKind::Pong, std::move(payload), std::nullopt}; }
WsMessage WsMessage::close(std::uint16_t code, std::string reason) { return {WsKind::Close, std::move(reason), code}; }

// The kind is compared as well as the data, so a Ping or a binary message with the same bytes does
// not match.
WsMatch text_is(std::string text) {
  return [text = std::move(text)](const WsMessage& m) { return m.kind == WsKind::Text && m.data == text; };
}

WsMatch text_contains(std::string part) {
  return [part = std::move(part)](const WsMessage& m) {
    return m.kind == WsKind::Text && m.data.find(part) != std::string::npos;
  };
}

namespace {

// A client may not send more in one message; beyond it the fake gives up on
// the connection instead of growing without bound.
constexpr std::uint64_t max_message_size = 64ull * 1024 * 1024;
// Applied while the blank line that ends the request headers has not arrived yet; past it the
// client gets a 431.
constexpr std::size_t max_upgrade_request = 64 * 1024;
// How long a connection stays up after send_close() if the client never answers with its own
// Close.
constexpr auto close_answer_wait = std::chrono::seconds(2);

enum Opcode : std::uint8_t {
  Continuation = 0x0,
  TextOp = 0x1,
  BinaryOp = 0x2,
  CloseOp = 0x8,
  PingOp = 0x9,
  PongOp = 0xA
};

using http_text::iequals;
using http_text::trim;

// Sec-WebSocket-Accept: the Base64 of the SHA-1 of the key and the fixed GUID.
std::string accept_key(std::string_view key) {
  // The SHA-1 digest is 20 bytes, which Base64 turns into 28 characters plus the terminator
  // EVP_EncodeBlock writes, so 64 bytes are ample. The returned count leaves the terminator out.
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  std::array<unsigned char, 64> encoded{};
  int n = EVP_EncodeBlock(encoded.data(), digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

std::uint8_t opcode_of(WsKind kind) {
  switch (kind) {
    case WsKind::Text:
      return TextOp;
    case WsKind::Binary:
      return BinaryOp;
    case WsKind::Ping:
      return PingOp;
    case WsKind::Pong:
      return PongOp;
    case WsKind::Close:
      return CloseOp;
  }
  return TextOp;
}

// A server's frames are never masked.
std::string encode(const WsMessage& m) {
  std::string payload;
  // The close code leads the payload in network byte order: 1000 becomes 0x03 0xE8, followed by
  // the reason. Without a code the payload is the reason alone.
  if (m.kind == WsKind::Close && m.close_code) {
    payload += static_cast<char>(*m.close_code >> 8);
    payload += static_cast<char>(*m.close_code & 0xFF);
  }
  payload += m.data;

  std::string out;
  // 0x80 is the FIN bit: each message goes out as one unfragmented frame, so a text frame starts
  // with 0x81.
  out += static_cast<char>(0x80 | opcode_of(m.kind));
  std::uint64_t n = payload.size();
  // The length takes the shortest of three forms: 5 is the single byte 5, 200 is 126 followed by
  // 0x00 0xC8, and 65536 is 127 followed by eight bytes, high byte first.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  out += payload;
  return out;
}

std::string status_line(int status) {
  // Stays in place for a status not listed below, so 418 gives "HTTP/1.1 418 Error".
  const char* reason = "Error";
  switch (status) {
    case 400:
      reason = "Bad Request";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    default:
      break;
  }
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason);
}

}  // namespace

struct WsExchange::Impl {
  struct Conn;

  asio::io_context io;
  // Keeps io.run() from returning at moments when no accept, read or timer is pending, such as
  // after stop_listening() with no client connected.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  // The exchange's thread alone touches these.
  std::vector<std::shared_ptr<Conn>> conns;  // open
  // Read at the moment a connection upgrades, so a change reaches later upgrades and not the
  // connections already up.
  std::vector<WsMessage> connect_frames;
  std::vector<std::pair<WsMatch, std::vector<WsMessage>>> rules;
  bool pings_answered = true;
  bool silent = false;
  bool hang = false;
  int upgrade_status = 101;

  // Guards records and received, which the exchange's thread writes and test threads read. It is
  // mutable so that the const getters and waits can lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Grows by one per accepted connection and is never shortened; Conn::index is a position in it.
  std::vector<WsConnectionRecord> records;
  // Pairs of connection number and message, in arrival order over all connections.
  std::vector<std::pair<std::size_t, WsMessage>> received;

  Impl() {
    // Runs before the thread exists, so nothing else touches the members yet and the port is known
    // once the constructor returns. Port 0 lets the system pick a free one.
    listen(0);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // Must come before io.stop(): work posted to a stopped context would not run, and run() would
    // wait for it forever.
    run([this] {
      error_code ignored;
      acceptor.close(ignored);
      // A copy, because finish() erases the connection from conns and would invalidate the
      // iteration.
      auto open = conns;
      for (auto& c : open) c->finish();
    });
    work.reset();
    io.stop();
    thread.join();
  }

  // Runs `fn` on the exchange's thread and waits for it.
  void run(std::function<void()> fn) {
    // The posted lambda may capture by reference, since this call does not return before the
    // lambda has finished. An exception from fn, such as a failed bind in listen(), is carried
    // through the promise and thrown again in the caller.
    std::promise<void> done;
    auto future = done.get_future();
    asio::post(io, [&] {
      try {
        fn();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    future.get();
  }

  void listen(std::uint16_t on) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), on);
    acceptor.open(endpoint.protocol());
    // Lets start_listening() bind the same port again while earlier connections on it still linger
    // in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept_next();
  }

  void accept_next() {
    // Each accept starts the next one, so an error ends the chain; listen() begins a new one.
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;  // the listener was closed
      std::size_t index;
      {
        // The record is added on accept, before any byte is read, so clients that never complete
        // an upgrade are counted too. It has to exist before the Conn, which writes to
        // records[index].
        std::lock_guard lock(mutex);
        index = records.size();
        WsConnectionRecord record;
        record.open = true;
        records.push_back(std::move(record));
      }
      changed.notify_all();
      auto conn = std::make_shared<Conn>(*this, std::move(socket), index);
      conns.push_back(conn);
      conn->read_more();
      accept_next();
    });
  }

  // Applies a change to the records under the mutex, then wakes the waiters once the lock is
  // released, so that they can take it at once.
  template <class Change>
  void update(Change change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  // The condition is evaluated with the mutex held, so it reads records and received directly and
  // must not call a method that locks again. It is checked before sleeping too, so a condition
  // that already holds returns true at once.
  template <class Condition>
  bool wait(std::chrono::milliseconds limit, Condition condition) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, condition);
  }

  // Pending reads, writes and timers each hold a shared_ptr to the connection, so it stays alive
  // until their handlers have run, even after finish() has taken it out of conns.
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(Impl& owner_, tcp::socket socket_, std::size_t index_)
        : owner(owner_), socket(std::move(socket_)), index(index_), close_timer(owner_.io) {}

    Impl& owner;
    tcp::socket socket;
    std::size_t index;
    std::array<char, 16 * 1024> chunk{};
    std::string in;
    bool upgraded = false;
    // Set once for a connection whose upgrade was left hanging; hang_upgrades(false) does not
    // revive it.
    bool hung = false;
    bool close_sent = false;
    bool closed = false;
    // Asks write_next() to close the socket once the queue is empty, so that the last answer is
    // sent first.
    bool close_after_writes = false;
    std::deque<std::string> out;
    bool writing = false;
    asio::steady_timer close_timer;
    // A fragmented message being put together.
    std::string message;
    // Opcode of the first fragment, kept because continuation frames do not repeat it.
    std::uint8_t message_op = 0;

    void read_more() {
      socket.async_read_some(asio::buffer(chunk),
                             [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read(ec, n); });
    }

    void on_read(const error_code& ec, std::size_t n) {
      // Closing the socket makes the pending read complete with an error, which arrives here after
      // finish() has already done its work.
      if (closed) return;
      if (ec) return finish();
      if (hung) return read_more();  // read and forget, to notice the client leaving
      in.append(chunk.data(), n);
      bool go_on = upgraded ? read_frames() : read_upgrade();
      if (go_on && !closed) read_more();
    }

    // False once the connection will read no more.
    bool read_upgrade() {
      std::string_view get = "GET ";
      // Compares just as many bytes as have arrived, up to four: "GE" passes and waits for more,
      // while a different first byte is refused without waiting for a blank line that may never
      // come.
      if (in.compare(0, std::min(in.size(), get.size()), get.substr(0, std::min(in.size(), get.size()))) != 0) {
        // Not HTTP at all (a TLS ClientHello, say): answer as a plain server would.
        return refuse(400);
      }
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) return in.size() > max_upgrade_request ? refuse(431) : true;

      std::string_view head(in.data(), end);
      auto line_end = head.find("\r\n");
      auto request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      WsConnectionRecord seen;
      seen.open = true;
      // The target lies between the first and the last space: "GET /ws?x=1 HTTP/1.1" has them at 3
      // and 11, which gives the 7 characters "/ws?x=1". With a single space the target stays
      // empty.
      if (sp2 > sp1) seen.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string key;
      auto rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        auto line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (iequals(name, "Sec-WebSocket-Key")) key = value;
        seen.headers.emplace_back(std::move(name), std::move(value));
      }
      // Whatever follows the blank line stays in the buffer, as it already belongs to the first
      // frames.
      in.erase(0, end + 4);

      int status = owner.upgrade_status;
      bool hang_now = owner.hang;
      // Without a key there is nothing to compute the accept value from, so the upgrade is
      // refused. A status set by the script takes precedence over this 400.
      if (key.empty() && status == 101) status = 400;
      seen.upgraded = status == 101 && !hang_now;
      if (seen.upgraded) seen.upgraded_at = std::chrono::steady_clock::now();
      // Replaces the whole record, which is why seen.open was set again above. It happens before
      // the answer is queued, so a client that has seen the 101 finds its record complete.
      owner.update([&] { owner.records[index] = seen; });

      if (hang_now) {
        hung = true;
        return true;
      }
      if (status != 101) return refuse(status);

      queue(
          fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: {}\r\n\r\n",
                      accept_key(key)));
      upgraded = true;
      if (!owner.silent) {
        for (const auto& f : owner.connect_frames) queue(encode(f));
      }
      // Frames that came in the same read as the request are handled now; waiting for another read
      // could stall if the client sends nothing more.
      return in.empty() ? true : read_frames();
    }

    bool refuse(int status) {
      // The flag can be set after queue() because a write's handler never runs inside the call
      // that starts it. Returning false stops reading.
      queue(status_line(status));
      close_after_writes = true;
      return false;
    }

    bool read_frames() {
      for (;;) {
        // Here and below, true with an incomplete frame leaves the buffer as it is; the next read
        // appends to it and parsing starts over at the frame's first byte.
        if (in.size() < 2) return true;
        auto b0 = static_cast<std::uint8_t>(in[0]);
        auto b1 = static_cast<std::uint8_t>(in[1]);
        bool fin = (b0 & 0x80) != 0;
        std::uint8_t op = b0 & 0x0F;
        bool masked = (b1 & 0x80) != 0;
        std::uint64_t length = b1 & 0x7F;
        std::size_t header = 2;
        if (length == 126) {
          if (in.size() < 4) return true;
          // The extended length is big-endian: bytes 0x01 0x2C give 300.
          length = (std::uint64_t{static_cast<std::uint8_t>(in[2])} << 8) | static_cast<std::uint8_t>(in[3]);
          header = 4;
        } else if (length == 127) {
          if (in.size() < 10) return true;
          length = 0;
          for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(in[i]);
          header = 10;
        }
        // A client must mask every frame.
        if (!masked) return fail_connection(1002);
        // Checked before waiting for the payload, so an oversized frame is turned down on its
        // header alone, and the sums below cannot overflow.
        if (length > max_message_size) return fail_connection(1009);
        if (in.size() < header + 4 + length) return true;
        std::string payload = in.substr(header + 4, static_cast<std::size_t>(length));
        // The four bytes after the length are the mask; payload byte i is XORed with mask byte i %
        // 4, so byte 5 uses mask byte 1.
        for (std::size_t i = 0; i < payload.size(); ++i)
          payload[i] = static_cast<char>(payload[i] ^ in[header + (i % 4)]);
        in.erase(0, header + 4 + static_cast<std::size_t>(length));
        if (!on_frame(fin, op, std::move(payload))) return false;
      }
    }

    bool on_frame(bool fin, std::uint8_t op, std::string payload) {
      switch (op) {
        case Continuation:
          // Fragments are recorded as one message when FIN arrives: Text "he" without FIN and
          // Continuation "llo" with it yield a single Text "hello". Control frames in between
          // leave the collected part untouched.
          message += payload;
          if (fin)
            deliver(message_op == TextOp ? WsMessage::text(std::exchange(message, {}))
                                         : WsMessage::binary(std::exchange(message, {})));
          return true;
        case TextOp:
        case BinaryOp:
          if (!fin) {
            message_op = op;
            message = std::move(payload);
            return true;
          }
          deliver(op == TextOp ? WsMessage::text(std::move(payload)) : WsMessage::binary(std::move(payload)));
          return true;
        case PingOp: {
          auto ping = WsMessage::ping(std::move(payload));
          // The Ping is recorded even while silent. The Pong is queued ahead of any scripted reply
          // to the same Ping.
          record(ping);
          if (owner.pings_answered && !owner.silent && !close_sent) queue(encode(WsMessage::pong(ping.data)));
          play_rules(ping);
          return true;
        }
        case PongOp:
          deliver(WsMessage::pong(std::move(payload)));
          return true;
        case CloseOp: {
          WsMessage close{WsKind::Close, {}, std::nullopt};
          if (payload.size() >= 2) {
            close.close_code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                          static_cast<std::uint8_t>(payload[1]));
            close.data = payload.substr(2);
          }
          // Recorded without going through play_rules(), so no scripted reply answers a Close.
          record(close);
          if (close_sent) {
            finish();  // the answer to our own Close
          } else {
            // Repeats the client's code without its reason, and is sent even while silent. The
            // socket closes once the echo and everything queued before it are written.
            WsMessage echo{WsKind::Close, {}, close.close_code};
            queue(encode(echo));
            close_sent = true;
            close_after_writes = true;
          }
          return false;
        }
        default:
          return fail_connection(1002);
      }
    }

    void record(const WsMessage& m) {
      owner.update([&] { owner.received.emplace_back(index, m); });
    }

    void deliver(const WsMessage& m) {
      record(m);
      play_rules(m);
    }

    void play_rules(const WsMessage& m) {
      // Nothing may follow a Close frame, so rules stop playing once one was queued.
      if (owner.silent || close_sent) return;
      for (const auto& [match, replies] : owner.rules) {
        if (!match(m)) continue;
        for (const auto& r : replies) queue(encode(r));
      }
    }

    // Ends a connection that broke the protocol (1002) or sent too large a frame (1009). Reading
    // stops here, so the client's answer is not seen and the timer in send_close() closes the
    // socket.
    bool fail_connection(std::uint16_t code) {
      send_close(WsMessage::close(code));
      return false;
    }

    void send_close(const WsMessage& close) {
      if (close_sent || closed) return;
      queue(encode(close));
      close_sent = true;
      close_timer.expires_after(close_answer_wait);
      close_timer.async_wait([self = shared_from_this()](error_code ec) {
        // Cancelling the timer in finish() also runs this handler, with an error set, and then
        // there is nothing left to do.
        if (!ec) self->finish();
      });
    }

    void queue(std::string bytes) {
      if (closed) return;
      out.push_back(std::move(bytes));
      write_next();
    }

    void write_next() {
      // One write at a time: overlapping async_write calls on a socket could interleave their
      // bytes. The running write's handler picks up what was queued meanwhile.
      if (writing || closed) return;
      if (out.empty()) {
        if (close_after_writes) finish();
        return;
      }
      writing = true;
      // The buffer points into out.front(), which must stay put until the handler pops it;
      // push_back on a deque does not move existing elements.
      asio::async_write(socket, asio::buffer(out.front()), [self = shared_from_this()](error_code ec, std::size_t) {
        self->writing = false;
        if (self->closed) return;
        self->out.pop_front();
        if (ec) return self->finish();
        self->write_next();
      });
    }

    void finish() {
      // Several paths can end the same connection, such as a read error, the timer or
      // drop_connections(); the first one wins and the rest do nothing.
      if (closed) return;
      closed = true;
      error_code ignored;
      close_timer.cancel();
      socket.close(ignored);
      std::erase(owner.conns, shared_from_this());
      owner.update([&] { owner.records[index].open = false; });
    }
  };
};

WsExchange::WsExchange() : impl_(std::make_unique<Impl>()) {}
WsExchange::~WsExchange() = default;

std::uint16_t WsExchange::port() const { return impl_->port; }

std::string WsExchange::url(std::string_view path) const {
  return fmt::format("ws://127.0.0.1:{}{}", impl_->port, path);
}

void WsExchange::on_connect(std::vector<WsMessage> frames) {
  impl_->run([&] { impl_->connect_frames = std::move(frames); });
}

void WsExchange::reply_when(WsMatch match, std::vector<WsMessage> replies) {
  impl_->run([&] { impl_->rules.emplace_back(std::move(match), std::move(replies)); });
}

void WsExchange::clear_script() {
  impl_->run([&] {
    impl_->rules.clear();
    impl_->connect_frames.clear();
  });
}

void WsExchange::answer_pings(bool on) {
  impl_->run([&] { impl_->pings_answered = on; });
}

void WsExchange::go_silent(bool on) {
  impl_->run([&] { impl_->silent = on; });
}

void WsExchange::answer_upgrades_with(int status) {
  impl_->run([&] { impl_->upgrade_status = status; });
}

void WsExchange::hang_upgrades(bool on) {
  impl_->run([&] { impl_->hang = on; });
}

void WsExchange::send(WsMessage frame) {
  impl_->run([&] {
    auto bytes = encode(frame);
    // Iterating conns directly works here because queue() has just added bytes and so cannot reach
    // finish(), which would erase from it.
    for (auto& c : impl_->conns) {
      if (c->upgraded && !c->close_sent) c->queue(bytes);
    }
  });
}

void WsExchange::close_connections(std::uint16_t code, std::string reason) {
  impl_->run([&] {
    auto open = impl_->conns;
    for (auto& c : open) {
      // A connection that has not upgraded cannot be sent a frame and is left open.
      if (c->upgraded) c->send_close(WsMessage::close(code, reason));
    }
  });
}

void WsExchange::drop_connections() {
  impl_->run([&] {
    auto open = impl_->conns;
    for (auto& c : open) c->finish();
  });
}

void WsExchange::stop_listening() {
  impl_->run([&] {
    error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

void WsExchange::start_listening() {
  impl_->run([&] {
    // Does nothing when already listening. The stored port is passed back in, so clients reconnect
    // to the same address.
    if (!impl_->acceptor.is_open()) impl_->listen(impl_->port);
  });
}

std::size_t WsExchange::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

std::size_t WsExchange::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->records.begin(), impl_->records.end(), [](const WsConnectionRecord& r) { return r.open; }));
}

std::vector<WsConnectionRecord> WsExchange::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<WsMessage> WsExchange::frames() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<WsMessage> out;
  for (const auto& [connection, m] : impl_->received) out.push_back(m);
  return out;
}

std::vector<WsMessage> WsExchange::frames(std::size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<WsMessage> out;
  for (const auto& [c, m] : impl_->received) {
    if (c == connection) out.push_back(m);
  }
  return out;
}

std::vector<std::string> WsExchange::texts() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [connection, m] : impl_->received) {
    if (m.kind == WsKind::Text) out.push_back(m.data);
  }
  return out;
}

void WsExchange::clear_frames() {
  // Connection records and their numbers stay; only the received messages go.
  std::lock_guard lock(impl_->mutex);
  impl_->received.clear();
}

bool WsExchange::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->records.size() >= count; });
}

bool WsExchange::wait_for_open_connections(std::size_t count, std::chrono::milliseconds limit) const {
  // The count must match exactly, and open means accepted rather than upgraded. Waiting for 0
  // therefore succeeds at once if no client has connected yet.
  return impl_->wait(limit, [&] {
    auto open =
        std::count_if(impl_->records.begin(), impl_->records.end(), [](const WsConnectionRecord& r) { return r.open; });
    return static_cast<std::size_t>(open) == count;
  });
}

bool WsExchange::wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const {
  // Pings, Pongs and Closes count as well as text and binary messages.
  return impl_->wait(limit, [&] { return impl_->received.size() >= count; });
}

bool WsExchange::wait_for_frame(const WsMatch& match, std::chrono::milliseconds limit) const {
  // Messages received before the call are searched too; call clear_frames() first to wait for a
  // new one.
  return impl_->wait(limit, [&] {
    for (const auto& [connection, m] : impl_->received) {
      if (match(m)) return true;
    }
    return false;
  });
}

}  // namespace fakes
