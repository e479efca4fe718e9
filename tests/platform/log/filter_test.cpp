/*
 * Parses filter texts such as "info,tolvane_core=debug" and checks which levels they let through
 * for a target. threshold() reduces a filter and a target to one number, from 0 for off to 5 for
 * trace, which the tables then compare. Further tests cover texts that must not parse, the
 * fallback for an environment value, and the switch for colours.
 */
#include "platform/log/filter.hpp"

#include <gtest/gtest.h>

namespace {

using platform::log::colour_wanted;
using platform::log::Filter;
using platform::log::Level;

constexpr Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};

// The most verbose level a filter lets through for a target: 0 when none.
int threshold(const Filter& filter, std::string_view target) {
  // The levels are tried from Error to Trace, so the last one that passes is the most verbose. The
  // tables rely on Level counting from 1 for Error to 5 for Trace.
  int most = 0;
  for (Level l : levels) {
    if (filter.enabled(l, target)) most = static_cast<int>(l);
  }
  return most;
}

TEST(Filter, DirectivesDecideByTheLongestCoveringTarget) {
  const struct {
    const char* filter;
    const char* target;
    int level;  // 0 off, 1 error … 5 trace
  } cases[] = {
      {"info", "tolvane", 3},
      {"warn", "tolvane_core::engine", 2},
      {"ERROR", "x", 1},
      {"Debug", "x", 4},
      {"trace", "x", 5},
      {"off", "x", 0},
      {"4", "x", 4},
      {"0", "x", 0},
      {"tolvane_core=debug", "tolvane_core", 4},
      {"tolvane_core=debug", "tolvane_core::feeds::okx", 4},
      {"tolvane_core=debug", "tolvane", 0},  // no bare level: the rest is off
      {"info,tolvane_core=debug", "tolvane", 3},
      {"info,tolvane_core=debug", "tolvane_core_extra", 3},  // a prefix only at "::"
      {"info,tolvane=debug", "tolvane_core::engine", 3},
      {"info,tolvane_core::feeds=off", "tolvane_core::feeds", 0},
      {"info,tolvane_core::feeds=off", "tolvane_core::feedsx", 3},
      {"tolvane_core=warn,tolvane_core::feeds=trace", "tolvane_core::feeds::gate", 5},
      {"tolvane_core::feeds=trace,tolvane_core=warn", "tolvane_core::feeds::gate", 5},  // order does not matter
      {"tolvane_core::feeds=trace,tolvane_core=warn", "tolvane_core::market", 2},
      {"debug,info", "x", 3},  // the same target twice: the later wins
      {"tolvane=error,tolvane=debug", "tolvane", 4},
      {"off,omnera=info", "omnera::ui::header", 3},
      {"off,omnera=info", "tolvane", 0},
      {" info , tolvane_core = debug ", "tolvane", 3},
      {"info,,", "x", 3},
  };
  for (const auto& c : cases) {
    const auto filter = Filter::parse(c.filter);
    // Stops here on a text that does not parse, as the next line dereferences the optional.
    ASSERT_TRUE(filter.has_value()) << c.filter;
    EXPECT_EQ(threshold(*filter, c.target), c.level) << c.filter << " / " << c.target;
  }
}

TEST(Filter, MalformedValuesDoNotParse) {
  // One bad directive spoils the whole text, as in "info,tolvane=verbose". Empty directives are
  // skipped, so "info,," parses, but at least one real directive is needed, so "," does not.
  // Numbers end at 5, and "warning" is no other spelling of "warn".
  for (const char* text : {"", " ", ",", "loud", "tolvane_core", "=info", "info=", "tolvane=loud", "tolvane=info=debug",
                           "info,tolvane=verbose", "tolvane core=info", "[span]=info", "tolvane{x=1}", "6",
                           "warning", "tolvané=debug", "info\xff"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(Filter, EnvironmentValueFallsBackToTheDefault) {
  const struct {
    const char* value;  // null: unset
    const char* fallback;
    const char* target;
    int level;
  } cases[] = {
      {nullptr, "info", "x", 3},
      {nullptr, "warn", "x", 2},
      {"", "warn", "x", 2},
      {"debug", "warn", "x", 4},
      {"tolvane=loud", "info", "x", 3},  // not an empty filter
      {"tolvane=loud", "warn", "tolvane", 2},
      {"\xc3", "warn", "x", 2},
      {"nonsense!", "nonsense!", "x", 3},
  };
  // A value that is null, empty or malformed gives way to the fallback. In the last row the
  // fallback is malformed too, and the level ends at info, 3.
  for (const auto& c : cases) {
    EXPECT_EQ(threshold(Filter::from_env_value(c.value, c.fallback), c.target), c.level)
        << (c.value ? c.value : "(unset)") << " / " << c.fallback;
  }
}

TEST(ColourWanted, OnlyANonEmptyNoColorTurnsColoursOff) {
  EXPECT_TRUE(colour_wanted(nullptr));
  EXPECT_TRUE(colour_wanted(""));
  EXPECT_FALSE(colour_wanted("1"));
  // The content does not count: "0" and a single space turn colours off just as "1" does.
  EXPECT_FALSE(colour_wanted("0"));
  EXPECT_FALSE(colour_wanted(" "));
}

}  // namespace
