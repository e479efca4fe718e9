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
#include "tests/fakes/tls_http_server.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::Certificate;
using fakes::TlsHttpServer;
using fakes::TrustOnly;

// Runs one GET to its end on a private io_context. run() returns once no work is left, so the
// future is ready by then and get() either returns the result or rethrows. The 10 s time-out keeps
// a stuck server from holding run() forever.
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
  // The certificate lists both a DNS name and an IP address, and each form of host has to match
  // its own kind of entry.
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
  // The response carries the URL it finally came from, not the one requested, which shows the
  // redirect was followed.
  EXPECT_EQ(moved->url, server.url("localhost", "/hello"));
}

// Uses the same certificate as the test above but no TrustOnly, so the missing trust is the only
// thing that can turn success into failure.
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
  // The certificate is trusted below but names neither host that is tried, which leaves the name
  // check as the sole reason to refuse.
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
  // The redirect target has to be set before the fetch, since the plain server's port is known
  // only at run time.
  server.redirect_to_plain(plain.url("/plain"));
  TrustOnly trust(certificate);

  auto r = fetch(server.url("localhost", "/to-plain"));
  ASSERT_FALSE(r.has_value()) << "followed to " << r->url << ": " << r->body;
  // Both servers are checked. The first request did arrive over TLS, so the redirect was really
  // answered, and the plain server saw nothing, so the client stopped before following it.
  EXPECT_EQ(server.served(), std::vector<std::string>{"/to-plain"});
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace platform::net
