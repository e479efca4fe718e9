/*
 * Checks how instants and Unix seconds become local wall-clock text. The fixture fixes the process
 * time zone before each test, so expected texts can be written out by hand: the epoch reads 05:30.
 * The last test also switches the process locale and puts it back. Time zone and locale are both
 * process-wide state, which is why they are undone afterwards.
 */
#include "platform/text/text.hpp"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::text::format_local_time;
using platform::text::local_time_millis;

// A zone with an offset that is not whole hours catches UTC leaking through.
class LocalTime : public testing::Test {
 protected:
  void SetUp() override {
    // POSIX counts the offset westward, so the minus sign here puts the zone east of UTC.
    setenv("TZ", "IST-5:30", 1);  // UTC+05:30 all year, from no zone file
    // Makes the C library take up the changed TZ now; not every conversion function rereads it.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// Cutting means rounding down on the time line: 1ns before the epoch belongs to millisecond -1,
// hence 05:29:59.999, where truncation toward zero would give 05:30:00.000.
TEST_F(LocalTime, MillisecondsAreCutNotRounded) {
  const std::chrono::system_clock::time_point epoch{};
  const struct {
    std::chrono::system_clock::time_point at;
    const char* text;
  } cases[] = {
      {epoch, "05:30:00.000"},
      {epoch + 8h + 33min + 7s + 45ms, "14:03:07.045"},
      {epoch + 999'999us, "05:30:00.999"},
      {epoch - 1ns, "05:29:59.999"},  // before 1970: the floor, not the next second
      {epoch - 1500ms, "05:29:58.500"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_time_millis(c.at), c.text) << c.text;
}

TEST_F(LocalTime, PatternsOfUnixSeconds) {
  constexpr std::int64_t march_5_2026_0900_utc = 1772701200;
  // Rows that subtract 19800, the zone's offset in seconds, land on local midnight. In the last
  // three rows the year is too large for a 32-bit tm_year, and the expected text is the plain
  // seconds count whatever the pattern.
  const struct {
    std::int64_t secs;
    const char* pattern;
    std::string text;
  } cases[] = {
      {march_5_2026_0900_utc, "%Y-%m-%d %H:%M", "2026-03-05 14:30"},
      {march_5_2026_0900_utc, "%d %b %H:%M", "05 Mar 14:30"},
      {march_5_2026_0900_utc, "%H:%M:%S", "14:30:00"},
      {march_5_2026_0900_utc, "%Y-%m-%d", "2026-03-05"},
      {march_5_2026_0900_utc, "%A %B %-d, %e", "Thursday March 5,  5"},
      {march_5_2026_0900_utc, "%H:%M:%S%.3f", "14:30:00.000"},
      {march_5_2026_0900_utc, "100%% at %H", "100% at 14"},
      {march_5_2026_0900_utc, "", ""},
      {march_5_2026_0900_utc, "plain", "plain"},
      {march_5_2026_0900_utc, "end %", "end %"},
      {0, "%Y-%m-%d %H:%M", "1970-01-01 05:30"},
      {-86400, "%Y-%m-%d", "1969-12-31"},
      {-62135596800 - 19800, "%Y-%m-%d %H:%M", "0001-01-01 00:00"},
      {-62167219200 - 19800 - 86400, "%Y-%m-%d", "-0001-12-31"},
      {253402300800 - 19800, "%Y-%m-%d", "+10000-01-01"},
      {std::numeric_limits<std::int64_t>::max(), "%Y", "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "%Y", "-9223372036854775808"},
      {-99999999999999999, "%Y", "-99999999999999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_local_time(c.secs, c.pattern), c.text) << c.pattern << ' ' << c.secs;
}

TEST_F(LocalTime, NamesStayEnglishUnderAnotherLocale) {
  // The window toolkit installs the user's locale.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  // A failed setlocale leaves the locale as it was, so the skip has nothing to restore.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale here";
  EXPECT_EQ(format_local_time(1772701200, "%a %d %b"), "Thu 05 Mar");
  // Reached even when the comparison fails, because EXPECT_EQ does not leave the test.
  std::setlocale(LC_ALL, before.c_str());
}

}  // namespace
