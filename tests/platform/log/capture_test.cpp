/*
 * Checks that a Capture records the log lines written between its construction and its
 * destruction, whatever their level and whichever thread writes them. Captures may overlap, and
 * each holds the lines of its own lifetime.
 */
#include "platform/log/log.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace {

using platform::log::Capture;
using platform::log::Level;

TEST(Capture, RecordsEveryLineWhileAliveFilteredOrNot) {
  // Written before the Capture exists; the size of 3 below shows that it is left out.
  platform::log::info("before", "not recorded");
  std::vector<platform::log::Record> records;
  {
    Capture capture;
    platform::log::info("tolvane", "price poll every {}", "1s");
    platform::log::debug("tolvane_core::engine", "below the default filter");
    platform::log::write(Level::Trace, "x", "written directly");
    EXPECT_TRUE(platform::log::enabled(Level::Trace, "anything"));
    EXPECT_TRUE(capture.contains(Level::Info, "price poll every 1s"));
    EXPECT_FALSE(capture.contains(Level::Warn, "price poll every 1s"));
    // contains() compares the whole formatted message, so a mere beginning of it does not match.
    EXPECT_FALSE(capture.contains(Level::Info, "price poll every"));
    records = capture.records();
  }
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, "tolvane");
  EXPECT_EQ(records[1].level, Level::Debug);
  EXPECT_EQ(records[1].message, "below the default filter");
  EXPECT_EQ(records[2].target, "x");
  // Without a Capture the default "info" filter holds again.
  EXPECT_FALSE(platform::log::enabled(Level::Debug, "tolvane_core::engine"));
  EXPECT_TRUE(platform::log::enabled(Level::Warn, "tolvane_core::engine"));
}

TEST(Capture, OverlappingCapturesEachSeeTheirOwnSpan) {
  Capture outer;
  platform::log::warn("t", "first");
  {
    Capture inner;
    platform::log::warn("t", "second");
    EXPECT_EQ(inner.records().size(), 1u);
  }
  // The inner Capture takes nothing away from the outer one, which holds both "first" and
  // "second".
  EXPECT_EQ(outer.records().size(), 2u);
}

TEST(Capture, RecordsLinesOfEveryThread) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) platform::log::debug("t", "{} {}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.records().size(), 1000u);
  // The last line of the last thread. With 4 threads of 250 lines, the 1000 above shows that none
  // was lost to a race.
  EXPECT_TRUE(capture.contains(Level::Debug, "3 249"));
}

}  // namespace
