// A loopback HTTPS server for the clients' TLS tests, with the test's
// certificate, and a guard that makes that certificate the only authority
// the clients trust.
#pragma once

#include <openssl/ssl.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/tls_server.hpp"

namespace fakes {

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
  TlsServer server_;  // last: it stops before the records go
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

}  // namespace fakes
