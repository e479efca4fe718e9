#include "tests/support/window_home.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <glib.h>

namespace test_support {
namespace {

// Waits for the end of the program (the pipe's write end closes with it),
// then for every process still running with this home or a folder in it as
// one of its *HOME variables (the web engine's),
// then removes the folder. The wait is bounded, so a process that never ends
// cannot keep the remover alive either.
constexpr const char* REMOVER = R"(cat >/dev/null
i=0
while [ "$i" -lt 1200 ] && grep -qszF "HOME=$1" /proc/[0-9]*/environ; do
  sleep 0.05
  i=$((i + 1))
done
rm -rf -- "$1")";

void start_remover(const std::string& folder) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("window home: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  // Not the program's output: whoever reads it waits for no remover.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Neither the remover nor grep may match itself: a bare environment.
  char path[] = "PATH=/usr/bin:/bin";
  char* env[] = {path, nullptr};
  std::string script = REMOVER;
  char shell[] = "/bin/sh";
  char dash_c[] = "-c";
  char name[] = "window-home-remover";
  std::string folder_arg = folder;
  char* argv[] = {shell, dash_c, script.data(), name, folder_arg.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, shell, &actions, nullptr, argv, env);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[0]);
  if (spawned != 0) throw std::runtime_error("window home: could not start its remover");
  // Kept open, and closed by no one but the end of this process.
  (void)ends[1];
}

std::filesystem::path make_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-window-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("window home: mkdtemp failed");
  const std::filesystem::path home = pattern;
  start_remover(home.string());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local" / "state").c_str(), 1);
  // GLib reads these once, at their first use, and keeps them: read now,
  // the web engine's caches and stores stay here whatever a test sets later.
  (void)g_get_home_dir();
  (void)g_get_user_cache_dir();
  (void)g_get_user_data_dir();
  (void)g_get_user_config_dir();
  (void)g_get_user_state_dir();
  return home;
}

// Made before main, and so before GTK and the web engine start.
[[maybe_unused]] const std::filesystem::path& home_at_start = window_home();

}  // namespace

const std::filesystem::path& window_home() {
  static const std::filesystem::path home = make_home();
  return home;
}

}  // namespace test_support
