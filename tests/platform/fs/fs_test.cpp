/*
 * Exercises the file helpers on a real folder that is made afresh for each test and removed
 * afterwards. Most tests write through write_file_atomic and then look at content, mode bits and
 * the folder listing, since a leftover temporary file would show there. Others cover what
 * surrounds a save: error texts, a reader running at the same time, the clearing of old
 * temporaries, stamps that tell saves apart and a lock between processes. The fixture fixes the
 * umask, on which the expected modes depend.
 */
#include "platform/fs/fs.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/unprivileged.hpp"

namespace fs = platform::fs;
namespace stdfs = std::filesystem;

namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string name = (stdfs::temp_directory_path() / "tolvane-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
    // The umask belongs to the whole process; a fixed value makes the expected modes independent
    // of the shell that started the tests, and the old one is put back in TearDown.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    // A test may have taken away write permission on the folder, and without it remove_all could
    // not delete the entries inside.
    stdfs::permissions(dir_, stdfs::perms::owner_all);
    stdfs::remove_all(dir_);
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // directory_iterator gives no particular order, so the names are sorted to compare with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned mode(const stdfs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }

  stdfs::path dir_;
  mode_t old_umask_ = 022;
};

TEST_F(FsTest, WritesNewFileUnderTheUmaskAndLeavesNothingElse) {
  const stdfs::path file = dir_ / "watchlist.json";
  // The explicit length keeps the bytes after the NUL; together with the newline and the 0xff they
  // show that content is not treated as text.
  const std::string bytes("a\0b\n\xff", 5);
  ASSERT_TRUE(fs::write_file_atomic(file, bytes));
  EXPECT_EQ(*fs::read_file(file), bytes);
  // 0666 without the umask's 022 gives 0644; under 077 further down it gives 0600. A temporary
  // file's own private mode must therefore not survive the rename.
  EXPECT_EQ(mode(file), 0644u);
  EXPECT_EQ(entries(), std::vector<std::string>{"watchlist.json"});

  ::umask(077);
  const stdfs::path other = dir_ / "other";
  ASSERT_TRUE(fs::write_file_atomic(other, ""));
  EXPECT_EQ(mode(other), 0600u);
  EXPECT_EQ(*fs::read_file(other), "");
}

TEST_F(FsTest, ReplacingKeepsThePermissionBits) {
  const stdfs::path file = dir_ / "daily.json";
  ASSERT_TRUE(fs::write_file_atomic(file, "old old old"));
  // 0640 is not what the umask would give a new file (0644), so finding it again proves that the
  // bits came from the replaced file.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(fs::write_file_atomic(file, "new"));
  EXPECT_EQ(*fs::read_file(file), "new");
  EXPECT_EQ(mode(file), 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"daily.json"});
}

TEST_F(FsTest, FailuresNameThePathAndTheOsErrorAndLeaveNoTemporary) {
  // A folder in the target's place makes the final rename fail after the
  // temporary file has been written.
  const stdfs::path folder = dir_ / "taken";
  stdfs::create_directories(folder / "inside");
  auto r = fs::write_file_atomic(folder, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not replace " + folder.string() + ": Is a directory");
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});

  // Here the parent folder does not exist, so the write already fails at its first step, creating
  // the temporary.
  const stdfs::path missing = dir_ / "no" / "file";
  r = fs::write_file_atomic(missing, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "could not create a temporary file to write " + missing.string() + ": No such file or directory");
}

TEST_F(FsTest, ReadOnlyFolderRefusesTheWrite) {
  const stdfs::path file = dir_ / "f";
  ASSERT_TRUE(fs::write_file_atomic(file, "kept"));
  // This replaces the whole mode: reading and entering stay possible for owner and others, while
  // nobody has write permission. The file itself stays writable, so the refusal comes from the
  // folder.
  stdfs::permissions(dir_, stdfs::perms::owner_read | stdfs::perms::owner_exec | stdfs::perms::others_read |
                               stdfs::perms::others_exec);
  // The callback reports by text: an empty string means the expected refusal, and anything else is
  // shown as the failure.
  EXPECT_EQ(fakes::as_unprivileged([&]() -> std::string {
              auto r = fs::write_file_atomic(file, "lost");
              if (r) return "the write went through";
              const std::string expected =
                  "could not create a temporary file to write " + file.string() + ": Permission denied";
              return r.error().message == expected ? "" : r.error().message;
            }),
            "");
  EXPECT_EQ(*fs::read_file(file), "kept");
}

TEST_F(FsTest, ReaderNeverSeesAPartialFile) {
  const stdfs::path file = dir_ / "watchlist.json";
  // Different letters and different lengths make a mix of the two, or a cut-off version of either,
  // unequal to both.
  const std::string a(200000, 'a'), b(100000, 'b');
  ASSERT_TRUE(fs::write_file_atomic(file, a));
  std::atomic<bool> done{false};
  std::string failed;  // the writer's failure, read once it is done
  std::thread writer([&] {
    for (int i = 0; i < 100 && failed.empty(); ++i) {
      // Round 0 writes b because the file already holds a, so each round changes the content and
      // its size.
      if (auto r = fs::write_file_atomic(file, i % 2 ? a : b); !r) failed = r.error().message;
    }
    // Also after a failure: the reading loop below waits for this.
    done = true;
  });
  // The reader only records what it saw: the writer thread is joined on
  // every path.
  int reads = 0;
  std::string seen_wrong;
  while (!done && seen_wrong.empty()) {
    auto content = fs::read_file(file);
    // A read error counts as well: the path has to name a complete file at every moment, even
    // during a replacement.
    if (!content) {
      seen_wrong = content.error().message;
    } else if (*content != a && *content != b) {
      seen_wrong = "torn read of " + std::to_string(content->size()) + " bytes";
    }
    ++reads;
  }
  // The join comes before failed is read, because that string has no lock of its own.
  writer.join();
  EXPECT_EQ(seen_wrong, "");
  EXPECT_EQ(failed, "");
  EXPECT_GT(reads, 0);
}

TEST_F(FsTest, ReadFileErrors) {
  auto r = fs::read_file(dir_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not read " + (dir_ / "missing").string() + ": No such file or directory");
  r = fs::read_file(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not read " + dir_.string() + ": Is a directory");
}

TEST_F(FsTest, CreateDirsMakesParentsAndAcceptsExisting) {
  const stdfs::path nested = dir_ / "a" / "b" / "Pellinor";
  ASSERT_TRUE(fs::create_dirs(nested));
  EXPECT_TRUE(stdfs::is_directory(nested));
  EXPECT_TRUE(fs::create_dirs(nested));

  ASSERT_TRUE(fs::write_file_atomic(dir_ / "file", "x"));
  auto r = fs::create_dirs(dir_ / "file" / "sub");
  ASSERT_FALSE(r);
  // rfind from position 0 is a test for the start of the text; the system's reason after it is
  // left open.
  EXPECT_EQ(r.error().message.rfind("could not create the folder " + (dir_ / "file" / "sub").string() + ": ", 0), 0u)
      << r.error().message;
}


TEST_F(FsTest, AWriteRemovesTemporariesThatKilledWritesLeftBehind) {
  using namespace std::chrono_literals;
  // The time is set after the content, since writing would move it back to now.
  const auto aged = [&](const std::string& name, std::chrono::seconds age) {
    std::ofstream(dir_ / name) << "partial";
    stdfs::last_write_time(dir_ / name, stdfs::file_time_type::clock::now() - age);
  };
  aged(".watchlist.json.0123456789abcdef.tmp", 120s);  // left by a killed save
  aged(".daily.json.fedcba9876543210.tmp", 61s);       // another file's, same pattern
  aged(".watchlist.json.00000000000000aa.tmp", 5s);    // a save in flight
  aged(".watchlist.json.0123.tmp", 120s);              // not our pattern
  aged("..0123456789abcdef.tmp", 120s);                // no name in it
  aged("notes.0123456789abcdef.tmp", 120s);            // not hidden
  aged(".watchlist.json.0123456789ABCDEF.tmp", 120s);  // our digits are lower case
  stdfs::create_directory(dir_ / ".keep.0123456789abcdef.tmp");
  stdfs::last_write_time(dir_ / ".keep.0123456789abcdef.tmp", stdfs::file_time_type::clock::now() - 120s);

  // One save clears the whole folder, not just its own target's leftovers. The two matching files
  // aged 120 and 61 seconds go, while the one aged 5 seconds stays because its writer may still be
  // running. The folder named .keep stays although its name and age both fit.
  ASSERT_TRUE(fs::write_file_atomic(dir_ / "watchlist.json", "[]"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"..0123456789abcdef.tmp", ".keep.0123456789abcdef.tmp",
                                                 ".watchlist.json.00000000000000aa.tmp",
                                                 ".watchlist.json.0123.tmp", ".watchlist.json.0123456789ABCDEF.tmp",
                                                 "notes.0123456789abcdef.tmp", "watchlist.json"}));
}

TEST_F(FsTest, StampsTellEverySaveApartEvenWithinOneClockTick) {
  const stdfs::path file = dir_ / "watchlist.json";
  EXPECT_EQ(fs::file_stamp(file), std::nullopt);
  ASSERT_TRUE(fs::write_file_atomic(file, "[1]"));
  const auto first = fs::file_stamp(file);
  ASSERT_TRUE(first);
  // An unchanged file must give an equal stamp, or a caller comparing stamps would see saves that
  // did not happen.
  EXPECT_EQ(fs::file_stamp(file), first);
  const auto time = stdfs::last_write_time(file);

  // Same size, and the modification time set back to the first one's: the
  // replacement is still another file.
  ASSERT_TRUE(fs::write_file_atomic(file, "[2]"));
  stdfs::last_write_time(file, time);
  EXPECT_EQ(stdfs::last_write_time(file), time);
  // Size and time are now equal, so the difference has to come from something else in the stamp,
  // such as the identity of the file that the rename put in place.
  EXPECT_NE(fs::file_stamp(file), first);
}

TEST_F(FsTest, LockFileIsExclusiveAcrossProcesses) {
  const stdfs::path lock_path = dir_ / "watchlist.json.lock";
  auto lock = fs::lock_file(lock_path);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(stdfs::is_regular_file(lock_path));

  // Another process can take it only once this one let go.
  const auto try_in_child = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      // flock belongs to the open file, not to the process, so the child opens the path again; a
      // descriptor inherited over the fork would share the parent's lock and succeed.
      const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit status 0 means that the child got the lock. It ends with the child, so a successful try
    // leaves nothing held.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(try_in_child());
  *lock = fs::FileLock();
  // Assigning an empty FileLock over the held one gave the lock up, without waiting for the end of
  // the scope.
  EXPECT_TRUE(try_in_child());

  auto in_file = fs::lock_file(dir_ / "missing" / "x.lock");
  ASSERT_FALSE(in_file);
  EXPECT_EQ(in_file.error().message, "could not open the lock file " + (dir_ / "missing" / "x.lock").string() +
                                         ": No such file or directory");
}

}  // namespace
