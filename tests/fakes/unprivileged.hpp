// Permission checks that bind root too: a check run in a child process that,
// when this one is root, first gives root up for the unprivileged user
// "nobody" (uid and gid 65534, no supplementary groups). The folders the
// check uses must let that user in.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace fakes {

inline constexpr uid_t NOBODY = 65534;

// Runs `check` in the child; its result is what went wrong, empty when
// nothing did, and comes back through a pipe. A child that could not give
// root up, or that ended without answering, is reported as such. The child
// goes on after fork without exec, so the calling process must have no other
// thread then: a lock one of them held (the allocator's, a library's) would
// stay taken in the child for good.
inline std::string as_unprivileged(const std::function<std::string()>& check) {
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(ends[0]);
    std::string answer;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                             ::setresuid(NOBODY, NOBODY, NOBODY) != 0)) {
      answer = "could not give root up";
    } else {
      answer = check();
    }
    const char* at = answer.data();
    std::size_t left = answer.size();
    while (left > 0) {
      const ssize_t n = ::write(ends[1], at, left);
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string answer;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(ends[0], chunk, sizeof chunk);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the check's process ended abnormally: " + answer;
  return answer;
}

}  // namespace fakes
