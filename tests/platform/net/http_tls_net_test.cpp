// https against a loopback TLS server with a certificate made for the test:
// the client verifies the chain and the host name, and a redirect never takes
// an https request to plain http.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/net/http.hpp"
#include "tests/fakes/http_server.hpp"
#include "tests/fakes/tls_server.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::Certificate;

// One request per connection: "/hello" answers "over tls", "/to-plain" and
// "/to-tls" redirect to the address set with redirect_to_plain() and to
// "/hello" on this server.
class TlsHttpServer {
 public:
  explicit TlsHttpServer(const Certificate& certificate)
      : server_(certificate, [this](SSL* ssl) { answer(ssl); }) {}

  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(server_.port()) + path;
  }
  void redirect_to_plain(std::string url) {
    std::lock_guard lock(mutex_);
    plain_ = std::move(url);
  }
  // The request targets of the completed handshakes, in order.
  std::vector<std::string> served() const {
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  void answer(SSL* ssl) {
    std::string in;
    char chunk[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return;
      in.append(chunk, static_cast<std::size_t>(n));
    }
    const auto target_at = in.find(' ') + 1;
    const std::string target = in.substr(target_at, in.find(' ', target_at) - target_at);
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      served_.push_back(target);
      if (target == "/to-plain") {
        reply = "HTTP/1.1 302 Found\r\nLocation: " + plain_ + "\r\nContent-Length: 0\r\n";
      } else if (target == "/to-tls") {
        reply = "HTTP/1.1 302 Found\r\nLocation: /hello\r\nContent-Length: 0\r\n";
      } else {
        reply = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n";
      }
    }
    reply += "Connection: close\r\n\r\n";
    if (target == "/hello") reply += "over tls";
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    SSL_shutdown(ssl);
  }

  mutable std::mutex mutex_;
  std::string plain_;
  std::vector<std::string> served_;
  fakes::TlsServer server_;  // last: it stops before the records go
};

// The client trusts what OpenSSL's own tools would: SSL_CERT_FILE, read per
// request. Set only while no request runs.
class TrustOnly {
 public:
  explicit TrustOnly(const Certificate& certificate) { ::setenv("SSL_CERT_FILE", certificate.path().c_str(), 1); }
  ~TrustOnly() { ::unsetenv("SSL_CERT_FILE"); }
  TrustOnly(const TrustOnly&) = delete;
  TrustOnly& operator=(const TrustOnly&) = delete;
};

Result<HttpResponse> fetch(const std::string& url) {
  asio::io_context io;
  HttpClient client(HttpClientOptions{}.with_timeout(10s));
  auto future = asio::co_spawn(io, client.send(HttpRequest::get(url)), asio::use_future);
  io.run();
  return future.get();
}

TEST(HttpClientTlsNet, ATrustedCertificateForTheNameAnswers) {
  Certificate certificate("DNS:localhost,IP:127.0.0.1");
  TlsHttpServer server(certificate);
  TrustOnly trust(certificate);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto r = fetch(server.url(host, "/hello"));
    ASSERT_TRUE(r.has_value()) << host << ": " << r.error().full();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "over tls");
  }
  // https to https is followed.
  auto moved = fetch(server.url("localhost", "/to-tls"));
  ASSERT_TRUE(moved.has_value()) << moved.error().full();
  EXPECT_EQ(moved->body, "over tls");
  EXPECT_EQ(moved->url, server.url("localhost", "/hello"));
}

TEST(HttpClientTlsNet, ACertificateNoAuthorityVouchesForIsATlsError) {
  Certificate certificate("DNS:localhost,IP:127.0.0.1");
  TlsHttpServer server(certificate);
  auto r = fetch(server.url("localhost", "/hello"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(http_error_kind(r.error()), HttpErrorKind::Tls) << r.error().full();
  EXPECT_TRUE(r.error().full().ends_with(": TLS error")) << r.error().full();
  EXPECT_TRUE(server.served().empty()) << "no request may reach an unverified peer";
}

TEST(HttpClientTlsNet, ATrustedCertificateForAnotherNameIsRefused) {
  Certificate certificate("DNS:elsewhere.test,IP:10.1.2.3");
  TlsHttpServer server(certificate);
  TrustOnly trust(certificate);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto r = fetch(server.url(host, "/hello"));
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(http_error_kind(r.error()), HttpErrorKind::Tls) << host << ": " << r.error().full();
  }
  EXPECT_TRUE(server.served().empty()) << "no request may reach a peer of another name";
}

TEST(HttpClientTlsNet, AnHttpsRequestIsNeverRedirectedToPlainHttp) {
  Certificate certificate("DNS:localhost");
  TlsHttpServer server(certificate);
  fakes::HttpServer plain;
  plain.route("GET", "/plain", fakes::Reply::text("in the clear"));
  server.redirect_to_plain(plain.url("/plain"));
  TrustOnly trust(certificate);

  auto r = fetch(server.url("localhost", "/to-plain"));
  ASSERT_FALSE(r.has_value()) << "followed to " << r->url << ": " << r->body;
  EXPECT_EQ(server.served(), std::vector<std::string>{"/to-plain"});
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace platform::net
