// The file operations every part of the system uses. Every file the program
// writes goes through write_file_atomic, so another process (the window and
// the assistant server share the data folder) reading the file at any moment
// sees either the old bytes or the new ones, never a mix or an empty file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/rt/error.hpp"

namespace platform::fs {

// Replaces the file at `path` with `bytes` in one step: the bytes go to a
// temporary file in the same folder, are flushed to the disk, and the
// temporary file is renamed over the target. A file that existed keeps its
// permission bits; a new one gets the usual 0666 less the umask (0644 under
// the common umask 022). On failure the target is untouched and the
// temporary file is gone. The folder must exist. After a successful write,
// temporary files that earlier writes killed in flight left in the folder
// are removed (remove_stale_temporaries).
platform::rt::Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// How long a temporary file of write_file_atomic may sit in a folder before
// it counts as left behind: a write in flight takes milliseconds.
inline constexpr std::chrono::seconds STALE_TEMPORARY_AGE{60};

// Removes the temporary files named the way write_file_atomic names them
// (".{name}.{16 hex digits}.tmp") in `folder` whose last modification is more
// than `age` ago. Nothing else is touched; failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds age = STALE_TEMPORARY_AGE);

// What tells one version of a file from the next: a replacement by rename
// is a new inode, and an edit in place changes the size or the times (kept
// to the nanosecond). Comparing the modification time alone misses two saves
// within one tick of the file system's clock.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file (followed through links); nothing when it cannot be
// read (missing, say).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// An exclusive advisory lock (flock) held until the object is destroyed or
// moved from. Processes that take the same lock around a read-modify-write
// of a file do them one at a time.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }

 private:
  friend platform::rt::Result<FileLock> lock_file(const std::filesystem::path& path);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock of the lock file at `path`, creating the (empty) file when
// it is missing; waits while another process holds it. The folder must exist.
platform::rt::Result<FileLock> lock_file(const std::filesystem::path& path);

// The whole file, as bytes.
platform::rt::Result<std::string> read_file(const std::filesystem::path& path);

// The folder and any missing parents; an existing folder is success.
platform::rt::Result<void> create_dirs(const std::filesystem::path& path);

}  // namespace platform::fs
