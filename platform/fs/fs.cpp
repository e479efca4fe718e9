#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace platform::fs {

namespace {

using platform::rt::fail;
using platform::rt::Result;

std::string os_error(int error) { return std::error_code(error, std::generic_category()).message(); }

std::unexpected<platform::rt::Error> failure(std::string_view what, const std::filesystem::path& path, int error) {
  return fail(fmt::format("{} {}: {}", what, path.string(), os_error(error)));
}

// Closes on every path out of the function; the caller closes early when it
// needs close's own error.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A fresh name beside the target: hidden, so a folder listing does not show
// it, and unique, so two processes saving at once do not share one.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  auto name = fmt::format(".{}.{:016x}.tmp", path.filename().string(), random());
  return path.parent_path() / name;
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  struct stat target{};
  const bool exists = ::stat(path.c_str(), &target) == 0;
  // A file that existed may hold something private: its replacement starts
  // readable by us only and takes the old bits before it gets any bytes.
  // A new file is created the way any new file is, under the umask.
  const mode_t create_mode = exists ? 0600 : 0666;

  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporary_beside(path);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return failure("could not create a temporary file to write", path, errno);
  Descriptor file(fd);

  const auto abandon = [&](std::string_view what) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure(what, path, error);
  };
  if (exists && ::fchmod(file.get(), target.st_mode & 07777) != 0) return abandon("could not write");
  if (!write_all(file.get(), bytes)) return abandon("could not write");
  if (::fsync(file.get()) != 0) return abandon("could not write");
  if (file.close() != 0) return abandon("could not write");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon("could not replace");

  // The rename itself reaches the disk with the folder's entry; a folder that
  // cannot be synced (some file systems refuse) still holds the new file.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  remove_stale_temporaries(folder);
  return {};
}

namespace {

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ".{name}.{16 hex digits}.tmp" with a name of at least one byte.
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  constexpr std::size_t digits = 16;
  if (name.size() < 1 + 1 + 1 + digits + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return false;
  name.remove_suffix(suffix.size());
  const std::string_view hex = name.substr(name.size() - digits);
  name.remove_suffix(digits);
  return is_hex(hex) && name.ends_with('.');
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds age) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t limit = nanoseconds(now) - std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path& entry = it->path();
    if (!is_temporary_name(entry.filename().native())) continue;
    struct stat info{};
    if (::lstat(entry.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (nanoseconds(info.st_mtim) < limit) ::unlink(entry.c_str());
  }
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the lock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> lock_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return failure("could not open the lock file", path, errno);
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return failure("could not lock", path, errno);
  }
  return lock;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure("could not read", path, errno);
  Descriptor file(fd);
  struct stat info{};
  if (::fstat(fd, &info) != 0) return failure("could not read", path, errno);
  if (S_ISDIR(info.st_mode)) return failure("could not read", path, EISDIR);

  std::string out;
  if (info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("could not read", path, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(fmt::format("could not create the folder {}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace platform::fs
