#include "omnera/self_update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "omnera/folders.hpp"
#include "platform/fs/fs.hpp"
#include "platform/net/download.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/text/text.hpp"

extern char** environ;

namespace omnera::update_check {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view NOT_FINISHED = "the update didn't finish after the app quit";
// The old file's name in the private folder while the new version proves
// itself.
constexpr const char* KEPT_NAME = "previous";
constexpr std::size_t MAX_SIGNED_BYTES = std::size_t{1} << 30;

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Deletes the file when dropped, unless defused.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::optional<fsys::path> path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_) return;
    std::error_code ignored;
    fsys::remove(*path_, ignored);
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void defuse() { path_.reset(); }

 private:
  std::optional<fsys::path> path_;
};

// The private download folder: made by mkdtemp (mode 0700) and removed with
// what it holds when the attempt ends, unless handed to the helper; nothing
// outside it is ever deleted. An exclusive flock on it, held while the
// folder is in use (by this process, then by the helper it is handed to),
// tells a later start that it is not stale.
class PrivateFolder {
 public:
  static std::expected<PrivateFolder, std::string> make_beside(const fsys::path& executable) {
    std::string pattern = (executable.parent_path() / (update_folder_prefix(executable) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      const int error = errno;
      return std::unexpected(fmt::format("couldn't make {}: {}", pattern, os_error(error)));
    }
    PrivateFolder folder{fsys::path(pattern)};
    folder.lock_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder.lock_ < 0 || ::flock(folder.lock_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      return std::unexpected(fmt::format("couldn't lock {}: {}", pattern, os_error(error)));
    }
    return folder;
  }
  PrivateFolder(PrivateFolder&& other) noexcept
      : path_(std::move(other.path_)), lock_(std::exchange(other.lock_, -1)) {
    other.path_.clear();
  }
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (!path_.empty()) {
      std::error_code ignored;
      fsys::remove_all(path_, ignored);
    }
    if (lock_ >= 0) ::close(lock_);
  }
  const fsys::path& path() const { return path_; }
  // The descriptor holding the lock, for the helper to inherit.
  int lock() const { return lock_; }
  // The helper removes it now.
  void hand_over() { path_.clear(); }

 private:
  explicit PrivateFolder(fsys::path path) : path_(std::move(path)) {}
  fsys::path path_;
  int lock_ = -1;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string trim_ascii(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(start, end - start + 1));
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::vector<unsigned char>> from_hex(std::string_view hex, std::size_t bytes) {
  if (hex.size() != bytes * 2) return std::nullopt;
  std::vector<unsigned char> out(bytes);
  std::size_t length = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
      length != bytes) {
    return std::nullopt;
  }
  return out;
}

// Waits for "go" on descriptor 3, then for the old process to end (at most
// the limit), then starts the new executable and watches it for the settle
// time. A new version that cannot be started, or fails within that time (an
// exit code of its own from 1 to 125, or a crash), is replaced by the old one
// kept in the private folder, the reason is written to the record for the
// restored version's next start, and the old version starts again. One ended
// by another signal was quit (closed, interrupted, its session ended): the
// update stands. An old file that cannot be put back stays in the private
// folder, which is then left for the user, and the record names its place
// for the next start, of whichever version, to show; the new version is
// started again. The helper ends as soon as the outcome is known, having
// removed the private folder in the other cases; it holds the folder's lock
// on descriptor 4 meanwhile. Every value comes from the environment: nothing
// is spliced into the script.
constexpr const char* HELPER_SCRIPT = R"sh(
IFS= read -r go <&3 || exit 0
[ "$go" = go ] || exit 0
exec 3<&-
pid=$OMNERA_PID app=$OMNERA_APP old=$OMNERA_OLD dir=$OMNERA_DIR record=$OMNERA_RECORD
version=$OMNERA_VERSION limit=$OMNERA_WAIT settle=$OMNERA_SETTLE
unset OMNERA_PID OMNERA_APP OMNERA_OLD OMNERA_DIR OMNERA_RECORD OMNERA_VERSION OMNERA_WAIT OMNERA_SETTLE
# A command run in the background would start with interrupts ignored.
if env --default-signal=INT,QUIT true </dev/null >/dev/null 2>&1; then
  start() { env --default-signal=INT,QUIT "$1" </dev/null >/dev/null 2>&1 4<&- & }
else
  start() { "$1" </dev/null >/dev/null 2>&1 4<&- & }
fi
running() {
  IFS= read -r stat <"/proc/$1/stat" 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
i=0
while running "$pid" && [ "$i" -lt "$limit" ]; do sleep 0.1; i=$((i+1)); done
start "$app"
child=$!
i=0
while running "$child" && [ "$i" -lt "$settle" ]; do sleep 0.1; i=$((i+1)); done
code=0
running "$child" || { wait "$child"; code=$?; }
# The shell reports a process ended by signal n as 128+n.
case $code in
  126|127) reason="the new version couldn't be started (code $code)" ;;
  [1-9]|[1-9][0-9]|1[01][0-9]|12[0-5]) reason="the new version stopped with code $code" ;;
  132|134|135|136|139) reason="the new version crashed (signal $((code - 128)))" ;;
  *) rm -rf "$dir"; exit 0 ;;
esac
if mv -f "$old" "$app"; then
  [ -z "$record" ] || printf '%s\n%s\n' "$version" "$reason" >"$record"
  rm -rf "$dir"
else
  [ -z "$record" ] || printf '%s\n%s\n%s\n' "$version" "$reason" "$old" >"$record"
fi
start "$app"
)sh";

struct Helper {
  pid_t pid = -1;
  Fd go;  // writing "go" lets it proceed; closing it unwritten ends it
};

struct HelperJob {
  fsys::path app;
  fsys::path old;
  const PrivateFolder* folder;
  std::string version;
  pid_t wait_for;
  std::optional<fsys::path> record;
  std::chrono::milliseconds wait_limit;
  std::chrono::milliseconds settle_time;
};

std::int64_t tenths(std::chrono::milliseconds time) { return std::max<std::int64_t>(1, time.count() / 100); }

std::expected<Helper, std::string> start_helper(const HelperJob& job) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd read_end(fds[0]);
  Helper helper{-1, Fd(fds[1])};
  // Out of the way of 3 and 4, which the helper gets them as.
  Fd go_in(::fcntl(read_end.get(), F_DUPFD_CLOEXEC, 10));
  Fd lock(::fcntl(job.folder->lock(), F_DUPFD_CLOEXEC, 10));
  if (go_in.get() < 0 || lock.get() < 0) return std::unexpected(os_error(errno));

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("OMNERA_")) continue;
    env_strings.emplace_back(*e);
  }
  env_strings.push_back(fmt::format("OMNERA_PID={}", job.wait_for));
  env_strings.push_back("OMNERA_APP=" + job.app.string());
  env_strings.push_back("OMNERA_OLD=" + job.old.string());
  env_strings.push_back("OMNERA_DIR=" + job.folder->path().string());
  env_strings.push_back("OMNERA_RECORD=" + (job.record ? job.record->string() : std::string()));
  env_strings.push_back("OMNERA_VERSION=" + job.version);
  env_strings.push_back(fmt::format("OMNERA_WAIT={}", tenths(job.wait_limit)));
  env_strings.push_back(fmt::format("OMNERA_SETTLE={}", tenths(job.settle_time)));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string arg0 = "sh", arg1 = "-c", arg2 = HELPER_SCRIPT, arg3 = "omnera-update";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, go_in.get(), 3);
  posix_spawn_file_actions_adddup2(&actions, lock.get(), 4);
  // Nothing else of the application's (its window's connections, files)
  // passes to the helper or to the version it starts.
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session, so that closing the application's terminal or process
  // group does not take the helper with it.
  // Signals as a fresh program has them: none ignored (this process ignores
  // SIGPIPE) and none blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(&helper.pid, "/bin/sh", &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(os_error(rc));
  return helper;
}

// "go" to the helper. A helper that has died must not end this process with
// SIGPIPE: the signal is held back for this thread while writing and
// discarded if the write raised it.
std::expected<void, std::string> tell_go(int fd) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const char go[] = "go\n";
  const ssize_t n = ::write(fd, go, sizeof go - 1);
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    const timespec none{0, 0};
    ::sigtimedwait(&pipe_signal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (n != static_cast<ssize_t>(sizeof go - 1)) return std::unexpected(os_error(n < 0 ? error : EIO));
  return {};
}

// The rename reaches the disk with the folder's entry.
void sync_folder(const fsys::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void abandon(Helper& helper) {
  helper.go.reset();
  if (helper.pid > 0) ::waitpid(helper.pid, nullptr, 0);
}

std::expected<std::string, std::string> read_small_file(const fsys::path& path) {
  auto bytes = platform::fs::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().full());
  return std::move(*bytes);
}

std::expected<void, std::string> download(const std::string& url, const fsys::path& file, const AppInfo& app,
                                          const SelfUpdateOptions& options,
                                          std::function<void(std::uint64_t)> progress) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(fmt::format("couldn't make {}: {}", file.string(), os_error(errno)));
  platform::net::DownloadOptions download_options{
      .user_agent = fmt::format("{}/{} (update)", app.id, app.version),
      .timeout = options.download_timeout,
      .progress = std::move(progress),
      .retry_delay = options.retry_delay,
  };
  auto done = platform::net::download_to_fd(url, fd.get(), download_options);
  if (!done) return std::unexpected(done.error().full());
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}


// A second name for the executable's file (a hard link, so no byte is
// copied), or a copy with its mode where the folder's file system has none.
std::expected<void, std::string> keep_old(const fsys::path& executable, const fsys::path& kept) {
  if (::link(executable.c_str(), kept.c_str()) == 0) return {};
  std::error_code ec;
  if (!fsys::copy_file(executable, kept, ec)) return std::unexpected(ec.message());
  return {};
}

// A name mkdtemp could have made from the prefix: six letters or digits.
bool update_folder_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Removes what the folder open at `fd` holds. Each entry is looked up
// relative to the folder it is in and a link is removed, never followed, so
// nothing outside is reached whatever is renamed meanwhile.
bool remove_contents(int fd) {
  std::vector<std::string> names;
  {
    const int listing = ::dup(fd);  // the stream takes it over
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
      if (listing >= 0) ::close(listing);
      return false;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  bool all = true;
  for (const std::string& name : names) {
    struct stat info{};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      all = false;
    } else if (S_ISDIR(info.st_mode)) {
      Fd inner(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      all = inner.get() >= 0 && remove_contents(inner.get()) && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 && all;
    } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
      all = false;
    }
  }
  return all;
}

// Removes the folder open at `fd`: what it holds through the descriptor, then
// its name, while that still names this (now empty) folder.
bool remove_opened_folder(const fsys::path& folder, int fd) {
  if (!remove_contents(fd)) return false;
  struct stat opened{}, named{};
  if (::fstat(fd, &opened) != 0 || ::lstat(folder.c_str(), &named) != 0) return false;
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return false;
  return ::rmdir(folder.c_str()) == 0;
}

// Whether the private folder open at `fd` holds an old version that was not
// put back: one the install kept that is not the installed file itself under
// a second name (as when an install ended before replacing it).
bool holds_old_version(int fd, const fsys::path& executable) {
  struct stat kept{}, installed{};
  if (::fstatat(fd, KEPT_NAME, &kept, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
  return ::stat(executable.c_str(), &installed) != 0 || kept.st_dev != installed.st_dev ||
         kept.st_ino != installed.st_ino;
}

}  // namespace

std::string update_folder_prefix(const fsys::path& executable) {
  return "." + executable.filename().string() + "-update-";
}

std::size_t remove_stale_update_folders(const fsys::path& executable) {
  const fsys::path parent = executable.parent_path();
  const std::string prefix = update_folder_prefix(executable);
  std::vector<fsys::path> candidates;
  std::error_code ec;
  for (fsys::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (update_folder_name(it->path().filename().string(), prefix)) candidates.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const fsys::path& folder : candidates) {
    // A folder, not a link to one, of this user's, whose lock nobody holds.
    // What is removed is the folder these checks were made on.
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // It stays where the message or the record that named it says.
    if (holds_old_version(fd.get(), executable)) continue;
    if (remove_opened_folder(folder, fd.get())) ++removed;
  }
  return removed;
}

std::optional<fsys::path> update_record_path() {
  const AppInfo* app = app_info();
  auto folder = shared_data_folder();
  if (!app || !folder) return std::nullopt;
  return *folder / "updates" / (std::string(app->id) + ".txt");
}

std::optional<std::string> take_update_failure(const fsys::path& record, std::string_view running) {
  auto bytes = platform::fs::read_file(record);
  if (!bytes) return std::nullopt;
  std::error_code ignored;
  fsys::remove(record, ignored);
  std::vector<std::string> lines;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string line = platform::text::trim_unicode(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  if (lines.empty()) return std::nullopt;
  // The old version could not be put back: where it is counts whatever
  // version runs now.
  if (lines.size() > 2) {
    return fmt::format("{} and the old version couldn't be put back: it is in {}", lines[1], lines[2]);
  }
  auto recorded = parse_version(lines[0]);
  auto current = parse_version(running);
  if (!recorded || !current || !(*recorded > *current)) return std::nullopt;
  return lines.size() > 1 ? lines[1] : std::string(NOT_FINISHED);
}

std::optional<std::string> take_update_failure() {
  const AppInfo* app = app_info();
  auto record = update_record_path();
  if (!app || !record) return std::nullopt;
  return take_update_failure(*record, app->version);
}

std::expected<std::string, std::string> sha256_file(const fsys::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer, static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

bool signature_valid(const fsys::path& file, std::string_view signature_hex, std::string_view public_key_hex) {
  if (sodium_init() < 0) return false;
  auto signature = from_hex(trim_ascii(signature_hex), crypto_sign_BYTES);
  auto key = from_hex(public_key_hex, crypto_sign_PUBLICKEYBYTES);
  if (!signature || !key) return false;
  std::error_code ec;
  const auto size = fsys::file_size(file, ec);
  if (ec || size > MAX_SIGNED_BYTES) return false;
  auto bytes = platform::fs::read_file(file);
  if (!bytes) return false;
  return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(bytes->data()),
                                     bytes->size(), key->data()) == 0;
}

std::string signature_url(std::string_view url) {
  const std::size_t cut = std::min(url.find_first_of("?#"), url.size());
  return std::string(url.substr(0, cut)) + ".sig" + std::string(url.substr(cut));
}

std::expected<void, std::string> self_update(const UpdateInfo& offer, const AppInfo* app,
                                             const SelfUpdateOptions& options, const ProgressSink& sink) {
  auto plan = installer_plan(offer.url, options.target.executable);
  if (!plan || options.target.public_key.empty()) return std::unexpected("this copy can't update itself");
  if (!app) return std::unexpected("the app isn't named");
  if (!is_https_artifact_url(offer.url)) {
    return std::unexpected("the download address isn't a safe https address");
  }
  const fsys::path executable = *plan;
  auto folder = PrivateFolder::make_beside(executable);
  if (!folder) return std::unexpected(folder.error());
  const fsys::path setup = folder->path() / file_name_from_url(offer.url);

  sink(InstallProgress::downloading(0));
  if (auto got = download(offer.url, setup, *app, options, [&](std::uint64_t n) { sink(InstallProgress::downloading(n)); });
      !got) {
    return std::unexpected(fmt::format("the download failed ({})", got.error()));
  }

  sink(InstallProgress::checking());
  auto digest = sha256_file(setup);
  if (!digest) return std::unexpected(fmt::format("couldn't read the download: {}", digest.error()));
  const std::string published = trim_ascii(offer.sha256);
  if (published.empty() || !equal_ignoring_ascii_case(*digest, published)) {
    return std::unexpected("the download doesn't match the published digest");
  }
  const fsys::path signature_file = folder->path() / "signature";
  if (auto got = download(signature_url(offer.url), signature_file, *app, options, {}); !got) {
    return std::unexpected(fmt::format("couldn't get the signature of the download ({})", got.error()));
  }
  auto signature = read_small_file(signature_file);
  if (!signature || !signature_valid(setup, *signature, options.target.public_key)) {
    return std::unexpected("the new version isn't signed by its maker");
  }

  sink(InstallProgress::installing());
  struct stat old_info{};
  const mode_t mode = ::stat(executable.c_str(), &old_info) == 0 ? (old_info.st_mode & 0777) | 0100 : 0755;
  if (::chmod(setup.c_str(), mode) != 0) {
    return std::unexpected(fmt::format("couldn't prepare {}: {}", setup.string(), os_error(errno)));
  }

  // The old file stays, under a second name in the private folder, until the
  // new version has shown it runs.
  const fsys::path kept = folder->path() / KEPT_NAME;
  if (auto got = keep_old(executable, kept); !got) {
    return std::unexpected(fmt::format("couldn't keep the old version: {}", got.error()));
  }

  std::optional<fsys::path> record = options.record ? options.record : update_record_path();
  if (record) {
    const bool written = platform::fs::create_dirs(record->parent_path()) &&
                         platform::fs::write_file_atomic(*record, offer.version + "\n");
    if (!written) record.reset();
  }
  TempFileGuard record_guard(record);

  auto helper = start_helper(HelperJob{executable, kept, &*folder, offer.version,
                                       options.wait_for > 0 ? options.wait_for : ::getpid(), record,
                                       options.wait_limit, options.settle_time});
  if (!helper) return std::unexpected(fmt::format("couldn't start the install ({})", helper.error()));
  // One rename in the executable's own folder: the copy on disk is the old
  // program or the new one, never a part. The running process keeps the old
  // file open until it quits.
  if (::rename(setup.c_str(), executable.c_str()) != 0) {
    const int error = errno;
    abandon(*helper);
    return std::unexpected(fmt::format("couldn't replace {}: {}", executable.string(), os_error(error)));
  }
  sync_folder(executable.parent_path());
  if (options.before_go) options.before_go(helper->pid);
  if (auto sent = tell_go(helper->go.get()); !sent) {
    // Without its helper nobody would watch the new version start: the old
    // one goes back.
    abandon(*helper);
    if (::rename(kept.c_str(), executable.c_str()) != 0) {
      const int error = errno;
      folder->hand_over();  // the old copy stays where the message says, never taken for stale
      return std::unexpected(fmt::format("couldn't start the install ({}) nor put the old version back ({}); it is in {}",
                                         sent.error(), os_error(error), kept.string()));
    }
    sync_folder(executable.parent_path());
    return std::unexpected(fmt::format("couldn't start the install ({})", sent.error()));
  }
  helper->go.reset();
  folder->hand_over();
  record_guard.defuse();
  return {};
}

boost::asio::awaitable<void> run_install(UpdateInfo offer, const AppInfo* app, SelfUpdateOptions options,
                                         std::function<void(std::optional<InstallProgress>)> progress,
                                         std::function<void(std::string)> failed, std::function<void()> quit,
                                         InstallTiming timing) {
  struct Shared {
    std::mutex mutex;
    InstallProgress latest = InstallProgress::downloading(0);
    bool done = false;
    std::expected<void, std::string> outcome;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, offer, options, app] {
    std::expected<void, std::string> outcome;
    try {
      outcome = self_update(offer, app, options, [&](InstallProgress stage) {
        std::lock_guard lock(shared->mutex);
        shared->latest = stage;
      });
    } catch (const std::exception& e) {
      outcome = std::unexpected(fmt::format("the install stopped: {}", e.what()));
    } catch (...) {
      outcome = std::unexpected(std::string("the install stopped"));
    }
    std::lock_guard lock(shared->mutex);
    shared->outcome = std::move(outcome);
    shared->done = true;
  }).detach();

  for (;;) {
    InstallProgress latest;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->done) break;
      latest = shared->latest;
    }
    progress(latest);
    co_await platform::rt::sleep(timing.poll);
  }
  std::expected<void, std::string> outcome;
  {
    std::lock_guard lock(shared->mutex);
    outcome = std::move(shared->outcome);
  }
  if (outcome) {
    quit();
    co_return;
  }
  failed(outcome.error());
  progress(std::nullopt);
}

}  // namespace omnera::update_check
