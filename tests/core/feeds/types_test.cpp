/*
 * Checks the small building blocks shared by the feeds: the venue numbering, the delay between the
 * local clock and an exchange stamp, and the comparison of shared symbol text. The tests hold no
 * common state and each calls the functions directly, so they can run in any order.
 */
#include "core/feeds/types.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace tolvane_core::feeds {
namespace {

TEST(Venue, FixedOrderAndDisplayNames) {
  struct Case {
    std::uint8_t value;
    Venue venue;
    std::string_view name;
  };
  // The number is also the position in ALL_VENUES, so reordering or inserting a venue shifts array
  // lookups as well as names; a new venue needs a row here or the size check fails.
  const Case cases[] = {
      {0, Venue::Binance, "Binance"}, {1, Venue::Bybit, "Bybit"}, {2, Venue::Mexc, "MEXC"},
      {3, Venue::Gate, "Gate"},       {4, Venue::Okx, "OKX"},     {5, Venue::Jupiter, "Jupiter"},
  };
  ASSERT_EQ(ALL_VENUES.size(), std::size(cases));
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.venue), c.value);
    EXPECT_EQ(ALL_VENUES[c.value], c.venue);
    EXPECT_EQ(index(c.venue), c.value);
    EXPECT_EQ(display_name(c.venue), c.name);
  }
}

TEST(NetworkDelay, LocalClockMinusExchangeStamp) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t NOW = 1'700'000'000'000;
  constexpr std::int64_t DAY = 86'400'000;
  struct Case {
    std::int64_t local, exchange;
    std::optional<double> delay;
  };
  // The limits are chosen around the int64 range: -1 - MAX is exactly MIN and still gives a delay,
  // while NOW - MIN passes MAX and gives no value.
  const Case cases[] = {
      {NOW, NOW - 42, 42.0},
      {NOW, NOW + 7, -7.0},  // local clock behind: negative, not clamped
      {NOW, NOW, 0.0},
      {NOW, NOW - DAY, static_cast<double>(DAY)},
      {NOW, NOW + DAY, -static_cast<double>(DAY)},
      {NOW, NOW - DAY - 1, static_cast<double>(DAY + 1)},
      {NOW, NOW / 1000, static_cast<double>(NOW - NOW / 1000)},  // a stamp in seconds: shown as sent
      {NOW, MIN, std::nullopt},  // would overflow
      {NOW, MAX, static_cast<double>(NOW - MAX)},
      {-1, MAX, static_cast<double>(MIN)},  // MIN exactly: no overflow
      {MIN, MAX, std::nullopt},
      {MAX, MIN, std::nullopt},
      {MAX, MAX, 0.0},
      {MIN, MIN + 5, -5.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_delay_ms(c.local, c.exchange), c.delay) << c.local << " - " << c.exchange;
  }
  EXPECT_EQ(network_delay_ms(NOW, std::optional<std::int64_t>{}), std::nullopt);
  EXPECT_EQ(network_delay_ms(NOW, std::optional<std::int64_t>{NOW - 3}), 3.0);
  // Evaluating this at compile time also proves that the overflow is detected before subtracting,
  // since signed overflow is not allowed in a constant expression.
  static_assert(network_delay_ms(MIN, MAX) == std::nullopt);
}

TEST(Symbol, SharedTextComparesByIdentityThenBytes) {
  const auto a = make_symbol("SOL");
  EXPECT_TRUE(same_symbol(a, a));
  EXPECT_TRUE(same_symbol(a, make_symbol("SOL")));
  EXPECT_FALSE(same_symbol(a, make_symbol("sol")));
  // A null symbol on one side is a plain mismatch.
  EXPECT_FALSE(same_symbol(a, nullptr));
}

}  // namespace
}  // namespace tolvane_core::feeds
