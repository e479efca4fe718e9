#include "platform/net/download.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace platform::net {

namespace {

struct Sink {
  int fd;
  std::uint64_t written = 0;
  bool write_failed = false;
  int write_errno = 0;
  const DownloadOptions* options;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(sink->fd, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->write_failed = true;
      sink->write_errno = errno;
      return 0;  // a short count aborts the transfer
    }
    done += static_cast<std::size_t>(n);
  }
  sink->written += length;
  if (sink->options->progress) sink->options->progress(sink->written);
  return length;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool starts_https(const std::string& url) {
  if (url.size() < 6) return false;
  std::string scheme = url.substr(0, 6);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme == "https:";
}

}  // namespace

platform::rt::Result<void> download_to_fd(const std::string& url, int fd, const DownloadOptions& options) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* easy = curl_easy_init();
  if (!easy) return platform::rt::fail("could not create a transfer");
  Sink sink{fd, 0, false, 0, &options};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, starts_https(url) ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, options.timeout.count())));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, options.connect_timeout.count())));
  if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const std::string ca_file = env_or_empty("SSL_CERT_FILE");
  if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  const std::string ca_dir = env_or_empty("SSL_CERT_DIR");
  if (!ca_dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, ca_dir.c_str());
  // Loopback addresses never go through a proxy, whatever the environment says.
  std::string no_proxy = env_or_empty("no_proxy");
  if (no_proxy.empty()) no_proxy = env_or_empty("NO_PROXY");
  if (no_proxy != "*") no_proxy += no_proxy.empty() ? "localhost,127.0.0.1,::1" : ",localhost,127.0.0.1,::1";
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  if (options.progress) options.progress(0);

  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  if (code == CURLE_OK) return {};
  if (sink.write_failed) {
    return platform::rt::fail(fmt::format("could not write the file: {}", std::strerror(sink.write_errno)));
  }
  std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z' && code == CURLE_HTTP_RETURNED_ERROR) {
    text.front() = static_cast<char>(text.front() - 'A' + 'a');
  }
  std::vector<std::string> causes;
  if (code == CURLE_OPERATION_TIMEDOUT) causes.emplace_back("operation timed out");
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR) causes.emplace_back("TLS error");
  return platform::rt::fail(platform::rt::Error(std::move(text), std::move(causes)));
}

}  // namespace platform::net
