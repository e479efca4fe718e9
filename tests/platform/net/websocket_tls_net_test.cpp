// wss:// against a loopback TLS server with a certificate made for the test:
// what is verified (the chain, the host name or IP address) and what is sent
// (SNI). The server is a few lines of blocking OpenSSL on a thread of its
// own, enough for one upgrade and a frame each way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/net/websocket.hpp"
#include "tests/fakes/tls_server.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
using fakes::Certificate;
using namespace std::chrono_literals;

// Runs one coroutine to its end on a private io_context. run_for() returns as soon as no work is
// left, so the 60 s only bound a hang. If the future is not ready by then, get() would block
// forever, hence the check first. An exception thrown in the coroutine comes out of get().
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(60s);
  if (future.wait_for(0s) != std::future_status::ready) throw std::runtime_error("the test's coroutine never finished");
  return future.get();
}

// The Sec-WebSocket-Accept value of RFC 6455: SHA-1 over the key and the protocol's fixed GUID, in
// base64. The 20 digest bytes become 28 characters plus a terminating zero, which fits the 64-byte
// buffer; n leaves the zero out.
std::string accept_key(const std::string& key) {
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

// Per connection: TLS, the upgrade, "hello over tls" to the client, one
// client frame read (small and masked, as a client's must be), a Close.
class TlsWsServer {
 public:
  // The handler uses the mutex and both vectors, so they have to exist before server_ can call it;
  // the declaration order below sees to that.
  explicit TlsWsServer(const Certificate& certificate)
      : server_(certificate, [this](SSL* ssl) { talk(ssl); }) {}

  std::uint16_t port() const { return server_.port(); }
  // The SNI name of each completed TLS handshake ("" when none was sent).
  std::vector<std::string> server_names() const {
    // talk() appends on the server's thread, so the list is copied out under the lock.
    std::lock_guard lock(mutex_);
    return server_names_;
  }
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Serves one connection in a fixed order. A failed read returns early, so a client that leaves
  // after the handshake adds a server name but no payload.
  void talk(SSL* ssl) {
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(mutex_);
      server_names_.emplace_back(sni ? sni : "");
    }
    std::string in;
    char chunk[4096];
    // A read may return any part of the request, so the bytes pile up until the blank line that
    // ends the headers.
    while (in.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return;
      in.append(chunk, static_cast<std::size_t>(n));
    }
    // The search is case-sensitive, so the client has to spell the header just so; 19 is the
    // length of the searched text.
    auto key_at = in.find("Sec-WebSocket-Key: ");
    if (key_at == std::string::npos) return;
    auto key = in.substr(key_at + 19, in.find("\r\n", key_at) - key_at - 19);
    // Whatever followed the blank line stays in the buffer as the start of the client's frame.
    in.erase(0, in.find("\r\n\r\n") + 4);
    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_key(key) + "\r\n\r\n";
    // 0x81 is a final text frame and 0x0e its unmasked length, 14. It goes out in the same write
    // as the 101 answer, so the client may read frame bytes along with the headers and must keep
    // them.
    reply +=
        "\x81\x0e"
        "hello over tls";
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));

    // A masked frame has 2 header bytes, 4 mask bytes and the payload: "hi" needs 6 + 2 = 8 bytes.
    // The & 0x7F drops the mask bit. This holds for payloads up to 125 bytes, as 126 and 127
    // announce a longer length field.
    while (in.size() < 2 || in.size() < 6 + (static_cast<std::size_t>(in[1]) & 0x7F)) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return;
      in.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t length = static_cast<std::size_t>(in[1]) & 0x7F;
    std::string payload = in.substr(6, length);
    // Unmasks by XOR with the four mask bytes at 2 to 5, used in turn.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ in[2 + i % 4]);
    {
      std::lock_guard lock(mutex_);
      received_.push_back(payload);
    }
    // A final Close frame with a 2-byte payload, 0x03e8 = 1000. The string is built up to the
    // first zero byte, so a code containing one would be cut short.
    std::string close = "\x88\x02\x03\xe8";
    SSL_write(ssl, close.data(), static_cast<int>(close.size()));
    SSL_read(ssl, chunk, sizeof chunk);  // the client's answering Close
  }

  mutable std::mutex mutex_;
  std::vector<std::string> server_names_;
  std::vector<std::string> received_;
  fakes::TlsServer server_;  // last: it stops before the records go
};

// Each step keeps its own outcome, so a test can tell which one failed; a failure to connect is
// reported outside this struct.
struct Exchange {
  Result<WsFrame> first;
  Result<void> sent;
  Result<WsFrame> second;
};

// The arguments are taken by value so that they live in the coroutine's frame across its
// suspensions. The send has to come before the second read, because the server sends its Close
// only after a client frame.
asio::awaitable<Result<Exchange>> talk(std::string url, WsOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto connected = co_await ws_connect(executor, std::move(url), std::move(options));
  if (!connected) co_return rt::fail(std::move(connected.error()));
  auto& ws = **connected;
  auto first = co_await ws.read();
  auto sent = co_await ws.send_text("hi");
  auto second = co_await ws.read();
  co_return Exchange{std::move(first), std::move(sent), std::move(second)};
}

// Names the certificate's own file as the authority, which makes a self-signed certificate verify.
WsOptions trusting(const Certificate& certificate) {
  WsOptions options;
  options.ca_file = certificate.path();
  return options;
}

TEST(WebSocketTlsNet, ATrustedCertificateForTheNameConnects) {
  Certificate certificate("DNS:localhost,IP:127.0.0.1");
  TlsWsServer server(certificate);
  auto port = std::to_string(server.port());

  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto got = run(talk("wss://" + host + ":" + port + "/tls", trusting(certificate)));
    ASSERT_TRUE(got.has_value()) << host << ": " << got.error().full();
    ASSERT_TRUE(got->first.has_value()) << got->first.error().full();
    EXPECT_EQ(*got->first, (WsFrame{WsFrameKind::Text, "hello over tls", std::nullopt}));
    EXPECT_TRUE(got->sent.has_value());
    ASSERT_TRUE(got->second.has_value()) << got->second.error().full();
    EXPECT_EQ(*got->second, (WsFrame{WsFrameKind::Close, "", 1000}));
  }
  // The server records a payload before it sends the Close, so once both Closes have been read
  // both entries are there.
  EXPECT_EQ(server.received(), (std::vector<std::string>{"hi", "hi"}));
  // The name goes out as SNI; an IP address never does.
  EXPECT_EQ(server.server_names(), (std::vector<std::string>{"localhost", ""}));
}

// The name matches and no CA file is given, so the chain alone can be what fails.
TEST(WebSocketTlsNet, ACertificateNoAuthorityVouchesForIsRefused) {
  Certificate certificate("DNS:localhost");
  TlsWsServer server(certificate);
  auto got = run(talk("wss://localhost:" + std::to_string(server.port()) + "/tls", WsOptions{}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "could not connect to wss://localhost:" + std::to_string(server.port()) + "/tls");
  EXPECT_EQ(got.error().causes, (std::vector<std::string>{"TLS handshake", "certificate verify failed (SSL routines)",
                                                          "self-signed certificate"}));
  EXPECT_TRUE(server.received().empty());
}

// The certificate is trusted here, which leaves the name check as the one thing to fail. A host
// name is compared with the DNS entries and an address with the IP entries, hence the two
// different last causes.
TEST(WebSocketTlsNet, AValidCertificateForAnotherNameIsRefused) {
  Certificate certificate("DNS:elsewhere.test,IP:10.1.2.3");
  TlsWsServer server(certificate);
  auto port = std::to_string(server.port());

  auto by_name = run(talk("wss://localhost:" + port + "/tls", trusting(certificate)));
  ASSERT_FALSE(by_name.has_value());
  EXPECT_EQ(
      by_name.error().causes,
      (std::vector<std::string>{"TLS handshake", "certificate verify failed (SSL routines)", "hostname mismatch"}));

  auto by_address = run(talk("wss://127.0.0.1:" + port + "/tls", trusting(certificate)));
  ASSERT_FALSE(by_address.has_value());
  EXPECT_EQ(
      by_address.error().causes,
      (std::vector<std::string>{"TLS handshake", "certificate verify failed (SSL routines)", "IP address mismatch"}));
  EXPECT_TRUE(server.received().empty());
}

}  // namespace
}  // namespace platform::net
