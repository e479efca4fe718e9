/*
 * Checks duration_text over a table of nanosecond counts. The text uses the largest of s, ms, µs
 * and ns that the magnitude reaches, so 999'999ns gives 999.999µs; seconds are the top unit, and
 * zero falls to ns.
 */
#include "platform/text/text.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::text::duration_text;

// The int64 minimum has no positive int64 counterpart, so plain negation cannot split off its
// sign.
TEST(DurationText, LargestUnitAtLeastOneWithTheDecimalsItNeeds) {
  const struct {
    std::chrono::nanoseconds value;
    const char* text;
  } cases[] = {
      {15s, "15s"},
      {750ms, "750ms"},
      {2400ms, "2.4s"},
      {std::chrono::nanoseconds(1'333'333'333), "1.333333333s"},
      {1500ns, "1.5µs"},
      {100ns, "100ns"},
      {0ns, "0ns"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {999'999ns, "999.999µs"},
      {1ms, "1ms"},
      {1'000'001ns, "1.000001ms"},
      {1s, "1s"},
      {1s + 1ns, "1.000000001s"},
      {120s, "120s"},
      {3h, "10800s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "9223372036.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-9223372036.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.value), c.text) << c.text;
}

}  // namespace
