#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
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
  return {};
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
