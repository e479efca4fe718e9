#include "core/feeds/jupiter.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace tolvane_core::feeds::jupiter;

TEST(JupiterOutAmount, DigitsWithAnOptionalPlus) {
  const struct {
    std::string_view text;
    std::uint64_t value;
  } cases[] = {
      {"17057460", 17057460},
      {"+42", 42},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 0},  // beyond 64 bits
      {"", 0},
      {"+", 0},
      {"-5", 0},
      {"++5", 0},
      {"1e6", 0},
      {"12a", 0},
      {" 12", 0},
      {"12 ", 0},
      {"1.5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_out_amount(c.text), c.value);
  }
}

TEST(JupiterRoundTrip, PricesPerWholeToken) {
  const auto at = std::chrono::steady_clock::now();
  // 100 USDT buy 2 tokens of 6 decimals, which sell back for 99.5 USDT.
  EXPECT_EQ(round_trip_prices(2'000'000, 99'500'000, 6, at), (RoundTrip{.bid = 49.75, .ask = 50.0, .received = at}));
  // 9 decimals: 0.5 tokens, sold back for 100.2 USDT (a round trip that gains).
  EXPECT_EQ(round_trip_prices(500'000'000, 100'200'000, 9, at),
            (RoundTrip{.bid = 200.4, .ask = 200.0, .received = at}));
  // No decimals at all.
  EXPECT_EQ(round_trip_prices(4, 99'000'000, 0, at), (RoundTrip{.bid = 24.75, .ask = 25.0, .received = at}));
  EXPECT_EQ(round_trip_prices(0, 99'000'000, 6, at), std::nullopt);
  EXPECT_EQ(round_trip_prices(2'000'000, 0, 6, at), std::nullopt);
}

}  // namespace
