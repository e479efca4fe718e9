// Downloading one file to disk with progress: the body goes straight to a
// file descriptor instead of memory, for downloads too large to buffer. A
// blocking call, for a thread of its own (never a runtime worker). TLS is
// verified as for every other client of the process (SSL_CERT_FILE /
// SSL_CERT_DIR honoured); redirects are followed, never from https to http.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/rt/error.hpp"

namespace platform::net {

struct DownloadOptions {
  std::string user_agent;
  // The whole transfer, connecting included: a download that has not
  // finished by then fails with "operation timed out".
  std::chrono::milliseconds timeout = std::chrono::minutes(30);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  // Told the bytes written so far, often (from the calling thread).
  std::function<void(std::uint64_t bytes)> progress;
  // Further attempts after a failure that may pass (no connection, a time-out
  // while connecting, a status 408, 429, 500, 502, 503 or 504), the first
  // after `retry_delay`, each later one after twice the wait before; all
  // within the one time limit. The file starts again from empty.
  int retries = 2;
  std::chrono::milliseconds retry_delay = std::chrono::seconds(1);
};

// GETs `url` into `fd`, a regular file written from its start. A status of 400
// or more is a failure ("the requested URL returned error: 404"), as is
// anything that is not http or https. The error text is curl's, with the
// kind ("operation timed out", "TLS error") as a cause where known.
platform::rt::Result<void> download_to_fd(const std::string& url, int fd, const DownloadOptions& options);

}  // namespace platform::net
