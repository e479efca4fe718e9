// wss:// with the system's trust store as OpenSSL's defaults find it:
// SSL_CERT_FILE and SSL_CERT_DIR both add authorities. The store is loaded
// once per process, at the first connection, so this program has one test
// and sets both before it connects.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/net/websocket.hpp"
#include "tests/fakes/tls_http_server.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The connection's outcome; its failure, when the TLS handshake passed, is
// the plain HTTP answer the server gives the upgrade.
Result<void> connect(const std::string& url) {
  asio::io_context io;
  auto task = [](std::string url) -> asio::awaitable<Result<void>> {
    auto executor = co_await asio::this_coro::executor;
    auto connected = co_await ws_connect(executor, std::move(url), WsOptions{});
    if (!connected) co_return rt::fail(std::move(connected.error()));
    co_return Result<void>{};
  };
  auto future = asio::co_spawn(io, task(url), asio::use_future);
  io.run_for(60s);
  if (future.wait_for(0s) != std::future_status::ready) throw std::runtime_error("the connection never finished");
  return future.get();
}

bool tls_refused(const Result<void>& outcome) {
  if (outcome) return false;
  const auto& causes = outcome.error().causes;
  return std::find(causes.begin(), causes.end(), "TLS handshake") != causes.end();
}

TEST(WebSocketTrustNet, SslCertFileAndSslCertDirAreBothTrusted) {
  fakes::Certificate by_file("DNS:localhost", "file authority");
  fakes::Certificate by_folder("DNS:localhost", "folder authority");
  fakes::Certificate neither("DNS:localhost", "unknown authority");
  const auto folder = std::filesystem::temp_directory_path() / ("ws-test-cas-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(by_folder.cert()));
  std::filesystem::copy_file(by_folder.path(), folder / hash);
  ::setenv("SSL_CERT_FILE", by_file.path().c_str(), 1);
  ::setenv("SSL_CERT_DIR", folder.c_str(), 1);

  for (const fakes::Certificate* trusted : {&by_file, &by_folder}) {
    fakes::TlsHttpServer server(*trusted);
    auto outcome = connect(server.url("localhost", "/ws").replace(0, 5, "wss"));
    EXPECT_FALSE(tls_refused(outcome)) << (trusted == &by_file ? "file: " : "folder: ") << outcome.error().full();
    EXPECT_EQ(server.served(), std::vector<std::string>{"/ws"});  // the upgrade request arrived
  }
  fakes::TlsHttpServer server(neither);
  auto outcome = connect(server.url("localhost", "/ws").replace(0, 5, "wss"));
  EXPECT_TRUE(tls_refused(outcome)) << (outcome ? "connected" : outcome.error().full());
  EXPECT_TRUE(server.served().empty());

  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform::net
