#include "omnera/self_update.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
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
// what it holds when the attempt ends; nothing outside it is ever deleted.
class PrivateFolder {
 public:
  static std::expected<PrivateFolder, std::string> make_beside(const fsys::path& executable) {
    std::string pattern = (executable.parent_path() / ("." + executable.filename().string() + "-update-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      const int error = errno;
      return std::unexpected(fmt::format("couldn't make {}: {}", pattern, os_error(error)));
    }
    return PrivateFolder(fsys::path(pattern));
  }
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fsys::remove_all(path_, ignored);
  }
  const fsys::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fsys::path path) : path_(std::move(path)) {}
  fsys::path path_;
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
// the limit), then runs the new executable; a start that fails or ends in
// failure is noted in the record for the next start. Every value comes from
// the environment: nothing is spliced into the script.
constexpr const char* HELPER_SCRIPT = R"sh(
IFS= read -r go <&3 || exit 0
[ "$go" = go ] || exit 0
exec 3<&-
pid=$OMNERA_PID app=$OMNERA_APP record=$OMNERA_RECORD limit=$OMNERA_WAIT
unset OMNERA_PID OMNERA_APP OMNERA_RECORD OMNERA_WAIT
i=0
while kill -0 "$pid" 2>/dev/null && [ "$i" -lt "$limit" ]; do sleep 0.1; i=$((i+1)); done
"$app" </dev/null >/dev/null 2>&1
code=$?
[ -n "$record" ] || exit 0
case $code in
  0) ;;
  126|127) printf '%s\n' "the new version couldn't be started (code $code)" >>"$record" ;;
  *) printf '%s\n' "the new version stopped with code $code" >>"$record" ;;
esac
)sh";

struct Helper {
  pid_t pid = -1;
  Fd go;  // writing "go" lets it proceed; closing it unwritten ends it
};

std::expected<Helper, std::string> start_helper(const fsys::path& app, pid_t wait_for,
                                                const std::optional<fsys::path>& record,
                                                std::chrono::milliseconds wait_limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd read_end(fds[0]);
  Helper helper{-1, Fd(fds[1])};

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("OMNERA_")) continue;
    env_strings.emplace_back(*e);
  }
  env_strings.push_back(fmt::format("OMNERA_PID={}", wait_for));
  env_strings.push_back("OMNERA_APP=" + app.string());
  env_strings.push_back("OMNERA_RECORD=" + (record ? record->string() : std::string()));
  env_strings.push_back(fmt::format("OMNERA_WAIT={}", std::max<std::int64_t>(1, wait_limit.count() / 100)));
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
  if (read_end.get() == 3) {
    // dup2 onto itself would keep close-on-exec set.
    posix_spawn_file_actions_adddup2(&actions, 3, 4);
    posix_spawn_file_actions_adddup2(&actions, 4, 3);
  } else {
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), 3);
  }
  // Nothing else of the application's (its window's connections, files)
  // passes to the helper or to the new version it starts.
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session, so that closing the application's terminal or process
  // group does not take the helper with it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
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

}  // namespace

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

  std::optional<fsys::path> record = options.record ? options.record : update_record_path();
  if (record) {
    const bool written = platform::fs::create_dirs(record->parent_path()) &&
                         platform::fs::write_file_atomic(*record, offer.version + "\n");
    if (!written) record.reset();
  }
  TempFileGuard record_guard(record);

  auto helper = start_helper(executable, options.wait_for > 0 ? options.wait_for : ::getpid(), record,
                             options.wait_limit);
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
  if (auto sent = tell_go(helper->go.get()); !sent) {
    // Without its helper the new version is still in place: it starts the
    // next time the user starts the application.
    abandon(*helper);
    record_guard.defuse();
    return std::unexpected(
        fmt::format("the new version is installed but couldn't be started ({}); start the app again", sent.error()));
  }
  helper->go.reset();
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
