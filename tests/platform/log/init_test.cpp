// init() installs the logger once per process, so this program holds the
// one test that calls it.
#include "platform/log/log.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using platform::log::Level;

TEST(Init, AssistantServerModeWritesWarningsToStderrWithoutColour) {
  // A value left over from the surrounding shell must not take the place of default_filter.
  unsetenv("TOLVANE_LOG");
  setenv("NO_COLOR", "1", 1);
  platform::log::init({.default_filter = "warn", .to_stderr = true});
  platform::log::init({.default_filter = "trace", .to_stderr = false});  // ignored

  // The capture can start after init() because googletest redirects the file descriptors
  // themselves.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  platform::log::info("tolvane::mcp", "not shown");
  platform::log::warn("tolvane::mcp", "shown {}", 1);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "");
  EXPECT_EQ(err.find("not shown"), std::string::npos) << err;
  EXPECT_NE(err.find(" WARN tolvane::mcp: shown 1\n"), std::string::npos) << err;
  // 0x1b is the escape byte that opens a terminal colour sequence.
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  // Had the second init() taken effect, its "trace" filter would let Info through here.
  EXPECT_FALSE(platform::log::enabled(Level::Info, "tolvane"));
  EXPECT_TRUE(platform::log::enabled(Level::Error, "tolvane"));
}

}  // namespace
