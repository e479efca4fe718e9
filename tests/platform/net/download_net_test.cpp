/*
 * Downloads from local HTTP and TLS servers into a file descriptor and checks what the file holds
 * afterwards. A test starts a fake server, calls download_to_fd() on the descriptor of a
 * TargetFile with the short waits of quick(), then reads the file back. The plain tests cover
 * progress, retries and failures. The TLS tests control which authorities are trusted and check
 * that a refused peer or redirect leaves the file empty.
 */
#include "platform/net/download.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/http_server.hpp"
#include "tests/fakes/tls_http_server.hpp"

namespace platform::net {
namespace {

using namespace std::chrono_literals;

// A file of the test's own, read back whole.
class TargetFile {
 public:
  TargetFile() {
    // mkstemp() overwrites the six X's in place, so it needs a writable string, which afterwards
    // holds the real path.
    std::string pattern = "/tmp/download-test-XXXXXX";
    fd_ = ::mkstemp(pattern.data());
    path_ = pattern;
  }
  ~TargetFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string content() const {
    std::string out;
    char buffer[4096];
    // pread() takes its own offset, so the file is read from the start without moving the position
    // that the download writes at. The loop ends at the end of the file or on an error.
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// The progress callback keeps the pointer, so the vector must outlive the options. The 10 ms delay
// keeps tests that retry short.
DownloadOptions quick(std::vector<std::uint64_t>* seen = nullptr) {
  DownloadOptions options;
  options.user_agent = "tolvane/0.1.48 (update)";
  options.timeout = 5s;
  options.retry_delay = 10ms;
  if (seen) options.progress = [seen](std::uint64_t n) { seen->push_back(n); };
  return options;
}

TEST(Download, WritesTheBodyAndReportsProgress) {
  fakes::HttpServer server;
  const std::string body(300'000, 'x');
  server.route("GET", "/file", fakes::Reply::text(body));
  TargetFile file;
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(download_to_fd(server.url("/file"), file.fd(), quick(&seen)));
  EXPECT_EQ(file.content(), body);
  // One report of 0 at the start and one of the full 300000 at the end are the least to expect.
  // The check also guards front() and back(), which are undefined on an empty vector.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), body.size());
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "tolvane/0.1.48 (update)");
}

TEST(Download, RetriesWhatMayPassAndStartsTheFileAgain) {
  fakes::HttpServer server;
  // A 503 and a dropped connection are both tried again, and the third attempt succeeds. Nothing
  // of the "busy" body may remain in the file.
  server.route("GET", "/file", {fakes::Reply::text("busy", 503), fakes::Reply::dropped(), fakes::Reply::text("done")});
  TargetFile file;
  ASSERT_TRUE(download_to_fd(server.url("/file"), file.fd(), quick()));
  EXPECT_EQ(file.content(), "done");
  EXPECT_EQ(server.request_count(), 3u);

  server.route("GET", "/always", fakes::Reply::text("busy", 503));
  auto failed = download_to_fd(server.url("/always"), file.fd(), quick());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "the requested URL returned error: 503");
  // Three requests from the first download and three from this one make 6.
  EXPECT_EQ(server.request_count(), 6u);  // the first attempt and two more
}

TEST(Download, Failures) {
  fakes::HttpServer server;
  server.route("GET", "/missing", fakes::Reply::status_only(404));
  server.route("GET", "/slow", fakes::Reply::text("late").after(2s));
  TargetFile file;
  auto missing = download_to_fd(server.url("/missing"), file.fd(), quick());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "the requested URL returned error: 404");
  EXPECT_EQ(server.request_count(), 1u);  // not retried

  DownloadOptions short_limit = quick();
  // The reply comes after 2 s, well beyond this limit.
  short_limit.timeout = 300ms;
  auto slow = download_to_fd(server.url("/slow"), file.fd(), short_limit);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().full().ends_with(": operation timed out")) << slow.error().full();

  // A local file is refused by its scheme, and after all three failures the target is still empty.
  EXPECT_FALSE(download_to_fd("file:///etc/passwd", file.fd(), quick()));
  EXPECT_EQ(file.content(), "");
}

// The download verifies its peer as every other client does: the chain to
// an authority it trusts (the system's, or SSL_CERT_FILE / SSL_CERT_DIR)
// and the host name, and an https download never moves to plain http.
TEST(DownloadTls, TrustsTheAuthoritiesItIsTold) {
  // The certificate names both forms of the host, so the same server can be reached as localhost
  // and as 127.0.0.1.
  fakes::Certificate certificate("DNS:localhost,IP:127.0.0.1");
  fakes::TlsHttpServer server(certificate);
  TargetFile file;
  {
    fakes::TrustOnly trust(certificate);
    auto got = download_to_fd(server.url("localhost", "/hello"), file.fd(), quick());
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(file.content(), "over tls");
    // https to https is followed.
    got = download_to_fd(server.url("127.0.0.1", "/to-tls"), file.fd(), quick());
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(file.content(), "over tls");
  }
  // A folder of certificates named by subject hash, as OpenSSL looks them up.
  const auto folder = std::filesystem::temp_directory_path() / ("download-test-cas-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // Eight hex digits, ".0" and the closing null take 11 bytes. The number after the dot tells
  // apart certificates whose subjects share a hash, starting from 0.
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(certificate.cert()));
  std::filesystem::copy_file(certificate.path(), folder / hash);
  ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
  // The TrustOnly above ended with its block, so here the trust has to come from the folder.
  auto got = download_to_fd(server.url("localhost", "/hello"), file.fd(), quick());
  ::unsetenv("SSL_CERT_DIR");
  // The variable and the folder are cleared before the assertion, which would leave the function
  // on a failure.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(file.content(), "over tls");
}

TEST(DownloadTls, RefusesAnUnverifiedPeer) {
  // The two certificates fail for different reasons. This one will be trusted but names another
  // host, while the next names the right host but has no trusted authority. Each check is thus
  // tested alone.
  fakes::Certificate trusted_elsewhere("DNS:elsewhere.test,IP:10.1.2.3");
  fakes::Certificate untrusted("DNS:localhost,IP:127.0.0.1");
  struct Case {
    // A reference, so the certificates must outlive the table.
    const fakes::Certificate& served;
    bool trusted;
  };
  const Case cases[] = {{untrusted, false}, {trusted_elsewhere, true}};
  for (const auto& c : cases) {
    fakes::TlsHttpServer server(c.served);
    // Optional, so that the trust is set up only for the row that asks for it and ends with that
    // row.
    std::optional<fakes::TrustOnly> trust;
    if (c.trusted) trust.emplace(c.served);
    // A host name and an IP address are matched against different kinds of entries in a
    // certificate, so both are tried.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      TargetFile file;
      auto got = download_to_fd(server.url(host, "/hello"), file.fd(), quick());
      ASSERT_FALSE(got) << host;
      EXPECT_TRUE(got.error().full().ends_with(": TLS error")) << got.error().full();
      EXPECT_EQ(file.content(), "");
    }
    EXPECT_TRUE(server.served().empty()) << "no request may reach an unverified peer";
  }
}

TEST(DownloadTls, AnHttpsDownloadIsNeverRedirectedToPlainHttp) {
  fakes::Certificate certificate("DNS:localhost");
  fakes::TlsHttpServer server(certificate);
  fakes::HttpServer plain;
  plain.route("GET", "/plain", fakes::Reply::text("in the clear"));
  server.redirect_to_plain(plain.url("/plain"));
  fakes::TrustOnly trust(certificate);
  TargetFile file;
  ASSERT_FALSE(download_to_fd(server.url("localhost", "/to-plain"), file.fd(), quick()));
  // The first request did go out over TLS and was answered with the redirect; the refusal comes at
  // the second step, before the plain server sees anything.
  EXPECT_EQ(server.served(), std::vector<std::string>{"/to-plain"});
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(file.content(), "");
}

}  // namespace
}  // namespace platform::net
