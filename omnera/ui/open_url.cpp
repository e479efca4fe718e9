/*
 * Turns a click on a link into a run of the desktop's opener. open_url checks and trims the
 * address on the calling thread, then hands it to a detached thread. There open_url_now checks it
 * again, since it can also be called directly, starts the program and waits for it. feedback_url
 * only builds text and starts nothing.
 */
#include "omnera/ui/open_url.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "omnera/app.hpp"
#include "omnera/site.hpp"
#include "omnera/update_check.hpp"
#include "platform/text/text.hpp"

extern char** environ;

namespace omnera::ui {

namespace {

std::string blanks_encoded(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ')
      out += "%20";
    else
      out += c;
  }
  return out;
}

// The system's own folders only: a PATH entry earlier than these must not
// decide what runs with the user's link.
std::filesystem::path system_opener() {
  for (const char* candidate : {"/usr/bin/xdg-open", "/bin/xdg-open", "/usr/local/bin/xdg-open"})
    if (::access(candidate, X_OK) == 0) return candidate;
  // An empty path makes open_url_now return without starting anything.
  return {};
}

}  // namespace

std::string feedback_url() { return feedback_url(app_info()); }

std::string feedback_url(const AppInfo* app) {
  if (!app) return site_url() + "/en/contact?service=tools";
  return site_url() + fmt::format("/en/contact?service=tools&app={}&v={}", blanks_encoded(app->name), app->version);
}

bool open_url(std::string_view url) { return open_url(url, {}); }

// An empty opener means the system's, looked up on the thread.
bool open_url(std::string_view url, std::filesystem::path opener) {
  if (!update_check::is_safe_web_url(url)) return false;
  std::string address = platform::text::trim_unicode(url);
  try {
    // The lambda owns both strings, because the caller's view may be gone before the detached
    // thread runs.
    std::thread([address = std::move(address), opener = std::move(opener)]() mutable {
      if (opener.empty())
        open_url_now(std::move(address));
      else
        open_url_now(std::move(address), opener);
    }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread, nothing opened
  }
  return true;
}

void open_url_now(std::string url) { open_url_now(std::move(url), system_opener()); }

void open_url_now(std::string url, const std::filesystem::path& opener) {
  if (opener.empty() || !update_check::is_safe_web_url(url)) return;
  std::string program = opener.string();
  // The argument list points into program and url, so both must live until posix_spawn returns.
  char* argv[] = {program.data(), url.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  // Waiting collects the child, which would otherwise stay a zombie; a wait broken by a signal is
  // taken up again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace omnera::ui
