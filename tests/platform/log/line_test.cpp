/*
 * Writes log lines through a real sink into a temporary file and matches the text read back
 * against a pattern: local time with milliseconds and offset, the level padded to five columns,
 * the target and the message.
 */
#include "platform/log/filter.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

namespace {

using platform::log::Level;

std::string written(Level level, std::string_view target, std::string_view message, bool colour) {
  std::FILE* file = std::tmpfile();
  const auto sink = platform::log::make_sink(file, colour);
  platform::log::write_line(*sink, level, target, message);
  std::string text(4096, '\0');
  // C requires a repositioning call between writing to a stream and reading from it, and the read
  // has to start at the first byte.
  std::rewind(file);
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  return text;
}

TEST(Line, TimeLevelTargetMessage) {
  // POSIX counts offsets westward, so "-5:30" means +05:30. The half hour shows that the offset's
  // minutes are written too.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  const struct {
    Level level;
    bool colour;
    const char* level_text;  // as it appears between the time and the target
  } cases[] = {
      {Level::Error, false, "ERROR"},
      {Level::Warn, false, " WARN"},
      {Level::Info, false, " INFO"},
      {Level::Debug, false, "DEBUG"},
      {Level::Trace, false, "TRACE"},
      {Level::Error, true, "\x1b\\[31mERROR\x1b\\[m"},
      {Level::Warn, true, " \x1b\\[33mWARN\x1b\\[m"},
      {Level::Info, true, " \x1b\\[32mINFO\x1b\\[m"},
      {Level::Debug, true, "\x1b\\[34mDEBUG\x1b\\[m"},
      {Level::Trace, true, "\x1b\\[35mTRACE\x1b\\[m"},
  };
  for (const auto& c : cases) {
    // The braces must come out unchanged: write_line() takes a finished message and does not
    // format it again.
    const std::string line = written(c.level, "tolvane_core::engine", "Buy {} 1.5 µs", c.colour);
    const std::regex layout(std::string(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+05:30 )") + c.level_text +
                            " tolvane_core::engine: Buy \\{\\} 1\\.5 µs\n$");
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
