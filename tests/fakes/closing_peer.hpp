// A loopback HTTP peer that serves one connection and then goes away, for
// the moments a scripted server cannot reach: between a reply and the next
// request. It reads one request per entry of `replies` (its head and a body of
// the Content-Length given); at the last one it closes its port before it
// writes that entry, so every later connection is refused, then it closes the
// connection. An entry without text writes nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "tests/fakes/http_text.hpp"

namespace fakes {

class ClosingPeer {
 public:
  explicit ClosingPeer(std::vector<std::optional<std::string>> replies)
      : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, replies = std::move(replies)] { serve(replies); });
  }
  ~ClosingPeer() {
    if (!accepted_) {
      // Nobody came: a connection of its own ends the wait for one.
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket poke(io_);
      poke.connect({boost::asio::ip::address_v4::loopback(), port_}, ec);
    }
    thread_.join();
  }
  ClosingPeer(const ClosingPeer&) = delete;
  ClosingPeer& operator=(const ClosingPeer&) = delete;

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // "HTTP/1.1 200 OK" with the body; unless kept alive it says
  // "Connection: close", so that the client never tries the connection again.
  static std::string ok(std::string_view content_type, std::string_view body, bool keep_alive = false) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) + "\r\nContent-Length: " +
           std::to_string(body.size()) + (keep_alive ? "" : "\r\nConnection: close") + "\r\n\r\n" +
           std::string(body);
  }

 private:
  static std::size_t content_length(std::string_view head) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
      std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && http_text::iequals(line.substr(0, colon), "content-length")) {
        return std::stoul(std::string(http_text::trim(line.substr(colon + 1))));
      }
    }
    return 0;
  }

  void serve(const std::vector<std::optional<std::string>>& replies) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    auto socket = acceptor_.accept(ec);
    accepted_ = true;
    if (ec) return;
    std::string buffer;
    for (std::size_t n = 0; n < replies.size(); ++n) {
      const std::size_t head = asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
      if (ec) break;
      const std::size_t whole = head + content_length(std::string_view(buffer).substr(0, head));
      if (buffer.size() < whole) {
        asio::read(socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(whole - buffer.size()), ec);
        if (ec) break;
      }
      buffer.erase(0, whole);
      if (n + 1 == replies.size()) acceptor_.close(ec);
      if (replies[n]) asio::write(socket, asio::buffer(*replies[n]), ec);
    }
    acceptor_.close(ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

}  // namespace fakes
