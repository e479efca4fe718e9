/*
 * Checks where the program keeps its data and how an older folder is moved to the new place. Each
 * test gets a throwaway home folder, creates the old folder, the new one, both or neither, and
 * then looks at the returned path, the files on disk and the log. Most tests hand init_data_dir an
 * explicit Environment, so the real one doesn't matter. The last test goes through data_dir, which
 * keeps its first answer for the life of the process, so no other test here may call it.
 */
#include "core/trade/config.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"

namespace config = tolvane_core::trade::config;
namespace stdfs = std::filesystem;
using platform::log::Level;

namespace {

constexpr std::string_view target = "tolvane_core::trade::config";

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and name holds the real
    // path afterwards.
    std::string name = (stdfs::temp_directory_path() / "tolvane-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    root_ = name;
    home_ = root_ / "home";
    old_ = home_ / ".config" / "quarnel";
    fresh_ = home_ / ".local" / "share" / "Pellinor";
    // Only the home folder is created. The old and the new data folder are just paths until a test
    // writes into them.
    stdfs::create_directories(home_);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // The fields are HOME, XDG_DATA_HOME and the home folder from the password database. Here only
  // the first is known.
  config::Environment env() const { return {home_.string(), "", ""}; }

  // Creates the parent folders too, so writing a file is also how a test makes a folder exist. The
  // temporary stream closes at the end of its statement, so the bytes can be read back at once.
  static void write(const stdfs::path& file, std::string_view bytes) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // A file that can't be opened reads as an empty string.
  static std::string read(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Keeps this module's log lines and drops those of others. The capture runs for the whole test,
  // so the list grows from call to call.
  std::vector<platform::log::Record> lines() const {
    std::vector<platform::log::Record> out;
    for (auto& r : capture_.records()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

  platform::log::Capture capture_;
  stdfs::path root_, home_, old_, fresh_;
};

TEST_F(DataDirTest, OnlyTheOldFolderIsMovedAndLogged) {
  write(old_ / "watchlist.json", "[]");
  write(old_ / "keys" / "hot-wallet.json", "k");
  // The parents of the new folder don't exist yet, so the move has to create them first.
  // Subfolders come along.
  EXPECT_EQ(config::init_data_dir(env()), fresh_);
  EXPECT_FALSE(stdfs::exists(old_));
  EXPECT_EQ(read(fresh_ / "watchlist.json"), "[]");
  EXPECT_EQ(read(fresh_ / "keys" / "hot-wallet.json"), "k");
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, Level::Info);
  EXPECT_EQ(logged[0].message, "moved " + old_.string() + " to " + fresh_.string());
}

TEST_F(DataDirTest, BothFoldersExistTheNewOneIsUsed) {
  write(old_ / "watchlist.json", "old");
  write(fresh_ / "watchlist.json", "new");
  EXPECT_EQ(config::init_data_dir(env()), fresh_);
  // The two folders are not merged: the old one stays as it was, and nothing is logged.
  EXPECT_EQ(read(old_ / "watchlist.json"), "old");
  EXPECT_TRUE(lines().empty());
}

TEST_F(DataDirTest, NeitherExistsNothingIsCreated) {
  EXPECT_EQ(config::init_data_dir(env()), fresh_);
  // Resolving the path must not create it, not even its parents.
  EXPECT_FALSE(stdfs::exists(home_ / ".local"));
  EXPECT_TRUE(lines().empty());
}

TEST_F(DataDirTest, AFileNamedPellinorCountsAsExisting) {
  write(fresh_, "not a folder");
  write(old_ / "watchlist.json", "old");
  // Whatever already sits at the new path stops the move, even a plain file. The path is returned
  // all the same.
  EXPECT_EQ(config::init_data_dir(env()), fresh_);
  EXPECT_EQ(read(old_ / "watchlist.json"), "old");
  EXPECT_TRUE(lines().empty());
}

TEST_F(DataDirTest, AFailedMoveKeepsTheOldFolder) {
  write(old_ / "watchlist.json", "old");
  write(root_ / "a-file", "");
  struct Case {
    std::string xdg_data_home;
    std::string os_error;
  };
  const Case cases[] = {
      {old_.string(), "Invalid argument"},                 // the rename itself fails: into its own child
      {(root_ / "a-file").string(), "Not a directory"},  // its new parent cannot be made
  };
  for (const Case& c : cases) {
    config::Environment e = env();
    e.xdg_data_home = c.xdg_data_home;
    const stdfs::path fresh = stdfs::path(c.xdg_data_home) / "Pellinor";
    // Both cases log into the same capture, so each one checks for a single line more than before.
    const std::size_t before = lines().size();
    // After a failed move the old folder is returned, so the files in it stay in use.
    EXPECT_EQ(config::init_data_dir(e), old_) << c.xdg_data_home;
    EXPECT_EQ(read(old_ / "watchlist.json"), "old");
    const auto logged = lines();
    ASSERT_EQ(logged.size(), before + 1) << c.xdg_data_home;
    EXPECT_EQ(logged.back().level, Level::Warn);
    EXPECT_EQ(logged.back().message,
              "could not move " + old_.string() + " to " + fresh.string() + ": " + c.os_error + "; still using it");
  }
}

TEST_F(DataDirTest, HomeAndDataFolderSources) {
  // other plays the home folder from the password database.
  const std::string home = home_.string(), other = (root_ / "pw").string(), xdg = (root_ / "xdg").string();
  const std::string unknown_data =
      "the data folder is unknown: XDG_DATA_HOME is not an absolute path and no absolute home folder is known "
      "(HOME, password database)";
  const std::string unknown_home =
      "the home folder is unknown: neither HOME nor the password database gives an absolute path";
  struct Case {
    config::Environment env;
    std::string data;  // the folder, or the error
    std::string old;
  };
  // A home that is empty or relative is skipped in favour of the password database. A relative
  // XDG_DATA_HOME is ignored and the home folder is used, as with "relative/data". An absolute one
  // is enough for the data folder even when no home is known, but it never changes where the old
  // folder is looked for.
  const Case cases[] = {
      {{home, "", other}, home + "/.local/share/Pellinor", home + "/.config/quarnel"},
      {{"", "", other}, other + "/.local/share/Pellinor", other + "/.config/quarnel"},
      {{"relative", "", other}, other + "/.local/share/Pellinor", other + "/.config/quarnel"},
      {{home, xdg, other}, xdg + "/Pellinor", home + "/.config/quarnel"},
      {{home, "relative/data", ""}, home + "/.local/share/Pellinor", home + "/.config/quarnel"},
      {{"", xdg, ""}, xdg + "/Pellinor", unknown_home},
      {{"", "", ""}, unknown_data, unknown_home},
      {{"home", "data", "pw"}, unknown_data, unknown_home},
  };
  for (const Case& c : cases) {
    const auto data = config::init_data_dir(c.env);
    EXPECT_EQ(data ? data->string() : data.error().message, c.data) << c.env.home << "|" << c.env.xdg_data_home;
    const auto old = config::old_config_dir(c.env);
    EXPECT_EQ(old ? old->string() : old.error().message, c.old) << c.env.home << "|" << c.env.xdg_data_home;
  }
  // None of these cases has an old folder on disk, so there is nothing to move or to report.
  EXPECT_TRUE(lines().empty());
}

TEST_F(DataDirTest, ResolvedOncePerProcessForEveryCaller) {
  write(old_ / "trade.toml", "x");
  // The environment is set before the threads start, because setenv must not run while another
  // thread may be reading it.
  ASSERT_EQ(::setenv("HOME", home_.c_str(), 1), 0);
  ASSERT_EQ(::unsetenv("XDG_DATA_HOME"), 0);
  std::vector<platform::rt::Result<stdfs::path>> seen(4);
  std::vector<std::thread> threads;
  // Four callers race for the first resolution. Each writes to its own slot of a vector that is
  // not resized, so the results need no lock.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = config::data_dir(); });
  for (auto& t : threads) t.join();
  for (const auto& r : seen) EXPECT_EQ(r, fresh_);
  EXPECT_EQ(lines().size(), 1u);  // one move

  // Later changes to the environment no longer matter.
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (root_ / "elsewhere").c_str(), 1), 0);
  EXPECT_EQ(config::data_dir(), fresh_);
  EXPECT_EQ(config::trade_config_path(), fresh_ / "trade.toml");
  EXPECT_EQ(config::daily_usage_path(), fresh_ / "daily.json");
  // The old trade.toml came along with the move and is found under its new path.
  EXPECT_EQ(read(*config::trade_config_path()), "x");
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
