/*
 * Checks a link or path, finds xdg-open, runs it and waits for its exit status. The detached
 * variant checks the target before starting its thread, so the caller learns of a refusal at once,
 * while the opener's own result is discarded.
 */
#include "platform/window/open_url.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace platform::window {

// The cast keeps UTF-8 bytes above 0x7F from counting as negative, and so as control characters. A
// prefix alone, such as "/", is refused, and the comparison is case-sensitive.
bool openable(std::string_view target) {
  for (char c : target)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  for (std::string_view prefix : {"http://", "https://", "mailto:", "file:///", "/"})
    if (target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix) return true;
  return false;
}

rt::Result<void> open_url_now(std::string_view target) {
  if (!openable(target)) return rt::fail(fmt::format("refused to open {:?}", target));
  const char* opener = nullptr;
  for (const char* candidate : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open", "/bin/xdg-open"}) {
    if (::access(candidate, X_OK) == 0) {
      opener = candidate;
      break;
    }
  }
  if (!opener) return rt::fail("xdg-open is not installed");
  std::string arg(target);
  char* argv[] = {const_cast<char*>(opener), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, opener, nullptr, nullptr, argv, environ);
  if (rc != 0) return rt::fail(fmt::format("xdg-open: {}", std::strerror(rc)));
  int status = 0;
  // Waiting also reaps the child; a signal that interrupts the wait just starts it again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return rt::fail(fmt::format("xdg-open exited with status {}", WEXITSTATUS(status)));
  return {};
}

bool open_url(std::string target) {
  if (!openable(target)) return false;
  try {
    std::thread([t = std::move(target)] { (void)open_url_now(t); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace platform::window
