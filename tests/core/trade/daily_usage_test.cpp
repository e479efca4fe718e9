/*
 * Checks the running total of SOL that is kept per day in a small JSON file, both in memory and as
 * the exact text on disk. The tests pass the date in as an argument, so apart from the check of
 * today_local no result depends on the clock. Most tests load from a path in their own temporary
 * folder, add sizes, then compare the total, the file and the refusal text. A missing file counts
 * as zero, while one that is present but malformed blocks adding until it is repaired or removed.
 */
#include "core/trade/daily_usage.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "tests/core/trade/temp_folder.hpp"

namespace stdfs = std::filesystem;
using namespace tolvane_core::trade;
using tolvane_test::read_text;
using tolvane_test::TempFolder;
using tolvane_test::write_text;

namespace {

constexpr std::string_view TODAY = "2026-03-14";
constexpr std::string_view YESTERDAY = "2026-03-13";

TEST(TodayLocal, IsTheLocalDateInIsoForm) {
  // Only the shape can be checked here, because the value changes with the day of the run.
  auto today = today_local();
  EXPECT_TRUE(std::regex_match(today, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << today;
}

TEST(DailyUsage, NoFileStartsAtZeroAndTheFirstAddCreatesTheFolder) {
  TempFolder dir;
  // Neither "data" nor "nested" exists yet: loading must accept that, and the first add has to
  // create both levels.
  auto path = dir / "data" / "nested" / "daily.json";
  auto usage = DailyUsage::load(path);
  EXPECT_EQ(usage.today_sol(TODAY), 0);
  EXPECT_EQ(usage.live_refusal(), std::nullopt);

  ASSERT_TRUE(usage.add(0.5, TODAY));
  EXPECT_EQ(read_text(path), R"({"date":"2026-03-14","sol":0.5})");
  EXPECT_EQ(usage.today_sol(TODAY), 0.5);
}

TEST(DailyUsage, CountsWithinADayAndRestartsOnAnother) {
  TempFolder dir;
  auto path = dir / "daily.json";
  struct Case {
    std::string_view name;
    std::string file;
    double today_before;
    double add;
    std::string after;
  };
  // The stored total carries over only when its date equals the day asked for; a later date is
  // dropped just like an earlier one, so 4 from 2027 plus 2 today gives 2.0. The expected text
  // also pins the format: date before sol, whole totals written with ".0", and other keys such as
  // "note" not kept.
  const Case cases[] = {
      {"same day", R"({"date":"2026-03-14","sol":0.25})", 0.25, 0.25, R"({"date":"2026-03-14","sol":0.5})"},
      {"yesterday", R"({"date":"2026-03-13","sol":3.0})", 0, 1.0, R"({"date":"2026-03-14","sol":1.0})"},
      {"a future day", R"({"date":"2027-01-01","sol":4})", 0, 2, R"({"date":"2026-03-14","sol":2.0})"},
      {"integer total", R"({"date":"2026-03-14","sol":1})", 1, 0.1, R"({"date":"2026-03-14","sol":1.1})"},
      {"other keys", R"({"note":"x","sol":1.5,"date":"2026-03-14"})", 1.5, 0.5, R"({"date":"2026-03-14","sol":2.0})"},
      {"nothing counted", R"({"date":"","sol":0})", 0, 0.3, R"({"date":"2026-03-14","sol":0.3})"},
  };
  for (const auto& c : cases) {
    write_text(path, c.file);
    auto usage = DailyUsage::load(path);
    EXPECT_EQ(usage.unreadable(), std::nullopt) << c.name;
    EXPECT_EQ(usage.today_sol(TODAY), c.today_before) << c.name;
    ASSERT_TRUE(usage.add(c.add, TODAY)) << c.name;
    EXPECT_EQ(read_text(path), c.after) << c.name;
    // A fresh load must give exactly the total in memory, so writing the number as text may not
    // lose precision.
    EXPECT_EQ(DailyUsage::load(path).today_sol(TODAY), usage.today_sol(TODAY)) << c.name;
  }
}

TEST(DailyUsage, TheDayTurnsWithoutAnyEvent) {
  TempFolder dir;
  auto usage = DailyUsage::load(dir / "daily.json");
  ASSERT_TRUE(usage.add(2, YESTERDAY));
  EXPECT_EQ(usage.today_sol(YESTERDAY), 2);
  // The total of 2 belongs to the previous day, so the next add gives 0.75 and not 2.75.
  EXPECT_EQ(usage.today_sol(TODAY), 0);
  ASSERT_TRUE(usage.add(0.75, TODAY));
  EXPECT_EQ(usage.today_sol(TODAY), 0.75);
  EXPECT_EQ(usage.date, TODAY);
}

// A file that is there but cannot be read must not be taken as zero: live
// trades stop (add refuses and counts nothing) until it reads again, and the
// file is never overwritten meanwhile.
TEST(DailyUsage, ADamagedFileRefusesLiveTradesUntilRepaired) {
  TempFolder dir;
  auto path = dir / "daily.json";
  // Each text breaks one rule: valid and complete JSON, an object, both keys present, the right
  // types, no negative total, nothing after the object, no repeated key, valid UTF-8. In the
  // repeated-key case, a reader that let the last value win would see 0 and forget the 1.0 already
  // used.
  const std::string damaged[] = {
      "",
      "{",
      R"({"date":"2026-03-14"})",
      R"({"sol":1.0})",
      R"({"date":20260314,"sol":1.0})",
      R"({"date":"2026-03-14","sol":"1.0"})",
      R"({"date":"2026-03-14","sol":-4.0})",
      R"({"date":"2026-03-14","sol":1.0} x)",
      R"({"date":"2026-03-14","sol":1.0,"sol":0})",
      "[1]",
      "{\"date\":\"\xff\",\"sol\":1.0}",
  };
  for (const auto& text : damaged) {
    write_text(path, text);
    auto usage = DailyUsage::load(path);
    ASSERT_TRUE(usage.unreadable()) << text;
    EXPECT_TRUE(usage.unreadable()->starts_with("the daily usage file " + path.string() + " cannot be read (")) << text;
    EXPECT_TRUE(usage.unreadable()->ends_with("); live trades are refused until it is repaired or removed")) << text;
    EXPECT_EQ(usage.today_sol(TODAY), 0) << text;
    EXPECT_EQ(usage.live_refusal(), usage.unreadable()) << text;

    auto added = usage.add(0.5, TODAY);
    ASSERT_FALSE(added) << text;
    EXPECT_EQ(added.error().message, *usage.unreadable());
    EXPECT_EQ(usage.today_sol(TODAY), 0) << text;
    EXPECT_EQ(read_text(path), text);
  }

  // The last damaged text is still on disk, so this object starts out unreadable. It must recover
  // through live_refusal once the file is repaired, without a second load, and continue from the
  // repaired total: 1.25 + 0.25 = 1.5.
  auto usage = DailyUsage::load(path);
  write_text(path, R"({"date":"2026-03-14","sol":1.25})");
  EXPECT_EQ(usage.live_refusal(), std::nullopt);
  EXPECT_EQ(usage.today_sol(TODAY), 1.25);
  ASSERT_TRUE(usage.add(0.25, TODAY));
  EXPECT_EQ(read_text(path), R"({"date":"2026-03-14","sol":1.5})");

  // Removing the file is the other way out, and counting then restarts from zero.
  write_text(path, "{");
  usage = DailyUsage::load(path);
  stdfs::remove(path);
  EXPECT_EQ(usage.live_refusal(), std::nullopt);
  EXPECT_EQ(usage.today_sol(TODAY), 0);
}

TEST(DailyUsage, AFolderInPlaceOfTheFileIsUnreadable) {
  TempFolder dir;
  stdfs::create_directory(dir / "daily.json");
  auto usage = DailyUsage::load(dir / "daily.json");
  EXPECT_TRUE(usage.unreadable());
}

TEST(DailyUsage, AFailedWriteIsReportedWhileMemoryCountsTheSize) {
  TempFolder dir;
  // A regular file named "data" makes it impossible to create the folder, so every write fails,
  // yet the load still treats the usage file as absent and not as unreadable.
  write_text(dir / "data", "a file where the folder should be");
  auto usage = DailyUsage::load(dir / "data" / "daily.json");
  EXPECT_EQ(usage.unreadable(), std::nullopt);
  // Unlike with a damaged file, a failed add here still counts its size, 0.5 and then 0.75, so a
  // caller cannot take failure to mean that nothing was counted.
  EXPECT_FALSE(usage.add(0.5, TODAY));
  EXPECT_EQ(usage.today_sol(TODAY), 0.5);
  EXPECT_FALSE(usage.add(0.25, TODAY));
  EXPECT_EQ(usage.today_sol(TODAY), 0.75);
  EXPECT_EQ(read_text(dir / "data"), "a file where the folder should be");
}

TEST(DailyUsage, ReplacesTheFileInOneStep) {
  TempFolder dir;
  auto path = dir / "daily.json";
  auto usage = DailyUsage::load(path);
  ASSERT_TRUE(usage.add(1, TODAY));
  // The first add has created the file, so its inode can be compared with the one found after the
  // second add.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(usage.add(1, TODAY));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A new file renamed over the old one, never the old one rewritten.
  EXPECT_NE(before.st_ino, after.st_ino);
  // The folder holds a single entry, so no temporary file is left behind by the replacement.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

}  // namespace
