// How the client reads frames however the bytes fall: in the same write as
// the upgrade's answer, many messages in one write, one message spread over
// many writes, fragments with a ping between them, a message larger than the
// client's read buffer. A raw server writes exactly the bytes each case
// scripts, so the cases do not depend on how a WebSocket library would
// write them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/websocket.hpp"
#include "tests/fakes/ws_raw.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string encode(unsigned opcode, std::string_view payload, bool fin = true) {
  return fakes::server_frame(opcode, payload, fin);
}

std::string text(std::string_view payload) { return encode(0x1, payload); }

// Accepts one connection, answers its upgrade with `after_upgrade` in the
// same write, then writes each of `writes` apart (a pause between them so
// that each arrives on its own), then closes.
class RawServer {
 public:
  RawServer(std::string after_upgrade, std::vector<std::string> writes)
      : after_upgrade_(std::move(after_upgrade)), writes_(std::move(writes)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

  // The bytes the client sent after its upgrade request, once it has gone.
  std::string received() {
    thread_.join();
    return received_;
  }

 private:
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    char chunk[2048];
    if (!fakes::accept_upgrade(fd, after_upgrade_)) {
      ::close(fd);
      return;
    }
    for (const std::string& bytes : writes_) {
      std::this_thread::sleep_for(20ms);
      fakes::write_all(fd, bytes);
    }
    // Whatever the client answers (a Pong, its Close) is read until it goes.
    for (ssize_t n = 0; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) received_.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
  }

  std::string after_upgrade_;
  std::vector<std::string> writes_;
  std::string received_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Connects, then reads `count` frames in batches (or one by one).
asio::awaitable<std::vector<WsFrame>> read_frames(std::string url, std::size_t count, bool batches) {
  auto executor = co_await asio::this_coro::executor;
  auto connected = co_await ws_connect(executor, std::move(url));
  if (!connected) throw std::runtime_error("connect failed: " + connected.error().full());
  auto& ws = **connected;
  std::vector<WsFrame> frames;
  while (frames.size() < count) {
    if (batches) {
      auto got = co_await ws.read_batch();
      if (!got) throw std::runtime_error(got.error().full());
      for (auto& frame : *got) frames.push_back(std::move(frame));
    } else {
      auto got = co_await ws.read();
      if (!got) throw std::runtime_error(got.error().full());
      frames.push_back(std::move(*got));
    }
  }
  // Dropped without a Close frame, which the raw server would not answer.
  co_return frames;
}

std::vector<WsFrame> receive(const RawServer& server, std::size_t count, bool batches) {
  asio::io_context io;
  auto future = asio::co_spawn(io, read_frames(server.url(), count, batches), asio::use_future);
  io.run_for(20s);
  if (future.wait_for(0s) != std::future_status::ready) throw std::runtime_error("the reads never finished");
  return future.get();
}

WsFrame text_frame(std::string data) { return WsFrame{WsFrameKind::Text, std::move(data), std::nullopt}; }

struct Case {
  const char* name;
  std::string after_upgrade;
  std::vector<std::string> writes;
  std::vector<WsFrame> expected;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"frames in the upgrade's own write", text("a") + text("bb") + text("ccc"), {}, {text_frame("a"),
                 text_frame("bb"), text_frame("ccc")}});
  {
    const std::string split = text("bbbbbbbb");
    out.push_back({"a frame split between the upgrade's write and the next",
                   text("a") + split.substr(0, 4),
                   {split.substr(4) + text("c") + text("d")},
                   {text_frame("a"), text_frame("bbbbbbbb"), text_frame("c"), text_frame("d")}});
  }
  out.push_back({"a ping between messages",
                 {},
                 {text("a") + encode(0x9, "x") + text("b") + text("c")},
                 {text_frame("a"), WsFrame{WsFrameKind::Ping, "x", std::nullopt}, text_frame("b"), text_frame("c")}});
  {
    std::string many;
    std::vector<WsFrame> expected;
    for (int i = 0; i < 500; ++i) {
      many += text("quote " + std::to_string(i));
      expected.push_back(text_frame("quote " + std::to_string(i)));
    }
    out.push_back({"many messages in one write", {}, {many}, expected});
  }
  {
    const std::string whole = text(std::string(300, 'x'));
    std::vector<std::string> bytes;
    for (char c : whole) bytes.emplace_back(1, c);
    // Only the first few bytes one by one (the header and a little payload),
    // then the rest in one go: each arrives on its own.
    std::vector<std::string> writes(bytes.begin(), bytes.begin() + 6);
    writes.push_back(whole.substr(6));
    out.push_back({"one message over many writes", {}, writes, {text_frame(std::string(300, 'x'))}});
  }
  out.push_back({"fragments with a ping between them",
                 {},
                 {encode(0x1, "frag", false) + encode(0x9, "hi") + encode(0x0, "men", false) + encode(0x0, "ted") +
                  text("after")},
                 {WsFrame{WsFrameKind::Ping, "hi", std::nullopt}, text_frame("fragmented"), text_frame("after")}});
  {
    const std::string big(200'000, 'q');
    out.push_back({"a message larger than the read buffer",
                   {},
                   {text("before") + text(big) + text("after")},
                   {text_frame("before"), text_frame(big), text_frame("after")}});
  }
  out.push_back({"a binary message and a pong",
                 {},
                 {encode(0x2, std::string("\x00\x01\xff", 3)) + encode(0xA, "p") + text("t")},
                 {WsFrame{WsFrameKind::Binary, std::string("\x00\x01\xff", 3), std::nullopt},
                  WsFrame{WsFrameKind::Pong, "p", std::nullopt}, text_frame("t")}});
  return out;
}

TEST(WebSocketFraming, EveryFrameArrivesWholeAndInOrderHoweverTheBytesFall) {
  for (const Case& c : cases()) {
    for (const bool batches : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (batches ? " (batches)" : " (one by one)"));
      RawServer server(c.after_upgrade, c.writes);
      const auto frames = receive(server, c.expected.size(), batches);
      ASSERT_EQ(frames.size(), c.expected.size());
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].kind, c.expected[i].kind) << "frame " << i;
        EXPECT_EQ(frames[i].data, c.expected[i].data) << "frame " << i;
      }
    }
  }
}

// A text message that is not UTF-8 fails the read, also when it comes right
// behind another message, and the peer is told why: Close 1007.
TEST(WebSocketFraming, InvalidTextFailsTheReadAndClosesWith1007) {
  RawServer server({}, {text("ok") + text("\xff\xfe")});
  auto reads = [](std::string url) -> asio::awaitable<std::vector<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    auto connected = co_await ws_connect(executor, std::move(url));
    if (!connected) throw std::runtime_error(connected.error().full());
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto got = co_await (**connected).read();
      out.push_back(got ? "frame " + got->data : "error");
    }
    co_return out;
  };
  asio::io_context io;
  auto future = asio::co_spawn(io, reads(server.url()), asio::use_future);
  io.run_for(20s);
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<std::string>{"frame ok", "error"}));
  // The client's frames are masked: the Close frame's code is the first two
  // payload bytes under the mask.
  const std::string sent = server.received();
  ASSERT_GE(sent.size(), 8u);
  EXPECT_EQ(static_cast<unsigned char>(sent[0]), 0x88u) << "a Close frame";
  const auto code = static_cast<unsigned>(static_cast<unsigned char>(sent[6] ^ sent[2])) << 8 |
                    static_cast<unsigned char>(sent[7] ^ sent[3]);
  EXPECT_EQ(code, 1007u);
}

}  // namespace
}  // namespace platform::net
