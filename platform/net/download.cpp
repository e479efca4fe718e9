/*
 * Streams the body of a URL into a file descriptor with libcurl's blocking interface, retrying
 * failures that may pass. download_to_fd() owns the deadline and the loop: each round empties the
 * file, runs attempt_once() with the time that is left, and either returns or sleeps for a
 * doubling wait. The Sink links curl's write callback to the descriptor and remembers a failed
 * write, so that the final error can name the disk's reason instead of curl's.
 */
#include "platform/net/download.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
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

// write() may take part of a chunk, so the loop goes on from where it stopped, and an interrupted
// call is repeated. The total grows and progress is told only once the whole chunk is on file.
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

// Compares the first six characters without regard to case, so "HTTPS:" counts too; attempt_once()
// uses it to choose the schemes a redirect may lead to.
bool starts_https(const std::string& url) {
  if (url.size() < 6) return false;
  std::string scheme = url.substr(0, 6);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme == "https:";
}

}  // namespace

namespace {

// What is left of an attempt once its curl handle and Sink are gone.
struct Attempt {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error_text;
  bool write_failed = false;
  int write_errno = 0;
};

// Lists failures that another try may cure. A failed local write falls to the default and ends the
// download, as does a status such as 404.
bool worth_retrying(const Attempt& attempt) {
  switch (attempt.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    case CURLE_HTTP_RETURNED_ERROR:
      return attempt.status == 408 || attempt.status == 429 || attempt.status == 500 || attempt.status == 502 ||
             attempt.status == 503 || attempt.status == 504;
    default:
      return false;
  }
}

// Uses a fresh handle for each attempt. The Sink and the error buffer live on this stack frame,
// which is enough because curl_easy_perform returns only when the transfer is over.
Attempt attempt_once(const std::string& url, int fd, const DownloadOptions& options, std::chrono::milliseconds limit) {
  Attempt out;
  CURL* easy = curl_easy_init();
  if (!easy) {
    out.code = CURLE_FAILED_INIT;
    out.error_text = "could not create a transfer";
    return out;
  }
  Sink sink{fd, 0, false, 0, &options};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  // Makes curl fail on a status of 400 or more, so an error page is not written to the file as if
  // it were the download.
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, starts_https(url) ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // curl takes 0 as no limit, so the value is at least 1 ms.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limit.count())));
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
  // A lone "*" turns proxies off for every host and loses that meaning inside a list, so it stays
  // untouched.
  if (no_proxy != "*") no_proxy += no_proxy.empty() ? "localhost,127.0.0.1,::1" : ",localhost,127.0.0.1,::1";
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);

  out.code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(easy);
  out.write_failed = sink.write_failed;
  out.write_errno = sink.write_errno;
  out.error_text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(out.code));
  return out;
}

// A write failure comes first because curl's own text for it says nothing of the cause, such as a
// full disk.
platform::rt::Error attempt_error(const Attempt& attempt) {
  if (attempt.write_failed) {
    return platform::rt::Error(fmt::format("could not write the file: {}", std::strerror(attempt.write_errno)));
  }
  std::string text = attempt.error_text;
  // curl capitalises its status sentence; the message continues another.
  if (attempt.code == CURLE_HTTP_RETURNED_ERROR && !text.empty() && text.front() >= 'A' && text.front() <= 'Z') {
    text.front() = static_cast<char>(text.front() - 'A' + 'a');
  }
  std::vector<std::string> causes;
  if (attempt.code == CURLE_OPERATION_TIMEDOUT) causes.emplace_back("operation timed out");
  if (attempt.code == CURLE_PEER_FAILED_VERIFICATION || attempt.code == CURLE_SSL_CONNECT_ERROR) {
    causes.emplace_back("TLS error");
  }
  return platform::rt::Error(std::move(text), std::move(causes));
}

// Truncating does not move the file offset. Without the seek, a retry after 500 bytes would start
// writing at byte 500 and leave a gap of zeros before it.
bool restart_file(int fd) { return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0; }

}  // namespace

platform::rt::Result<void> download_to_fd(const std::string& url, int fd, const DownloadOptions& options) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.timeout;
  // With the defaults there are up to three attempts, with waits of 1 s and then 2 s between them.
  auto wait = options.retry_delay;
  for (int attempt_number = 0;; ++attempt_number) {
    if (!restart_file(fd)) {
      return platform::rt::fail(fmt::format("could not write the file: {}", std::strerror(errno)));
    }
    // Each attempt starts the count again, so a listener can see it fall back to 0.
    if (options.progress) options.progress(0);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    Attempt attempt = attempt_once(url, fd, options, std::max(left, std::chrono::milliseconds(1)));
    if (attempt.code == CURLE_OK) return {};
    // When the wait would reach the deadline, the present error is returned at once instead of
    // after a useless sleep.
    const bool time_for_another = Clock::now() + wait < deadline;
    if (attempt_number >= options.retries || !worth_retrying(attempt) || !time_for_another) {
      return platform::rt::fail(attempt_error(attempt));
    }
    std::this_thread::sleep_for(wait);
    wait *= 2;
  }
}

}  // namespace platform::net
