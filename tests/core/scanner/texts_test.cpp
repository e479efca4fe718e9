/*
 * Pins down the exact text that the scanner shows for numbers, ages, routes and whole listings.
 * The tests for single formatters are tables that pair an input with its full expected string, and
 * the input is printed when a case fails. The values sit on the edges where rounding, the unit or
 * the sign changes. The listing_summary tests then check how such pieces are joined into one line,
 * starting from the filled row that summary_row builds or from a nearly empty one.
 */
#include "core/scanner/texts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvane_core::scanner {
namespace {

struct NumberCase {
  double in;
  const char* out;
};

TEST(FormatBps, OneDecimalBelowTenNoneFromTen) {
  // The number of decimals is chosen before rounding: 9.99 is below 10, so it keeps one decimal
  // and reads "10.0 bps", while 10 reads "10 bps". The comparison is signed, so -42 keeps its
  // decimal too. Ties go to the even digit: 12.5 gives 12 and 13.5 gives 14.
  const NumberCase cases[] = {
      {7.46, "7.5 bps"}, {12.6, "13 bps"},  {-42, "-42.0 bps"}, {9.99, "10.0 bps"},
      {10, "10 bps"},    {12.5, "12 bps"},  {13.5, "14 bps"},   {0, "0.0 bps"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bps(c.in), c.out) << c.in;
}

TEST(FormatBpsAsPct, DecimalsFollowTheBasisPoints) {
  // 100 bps are 1 %. Below 10 bps the percentage has three decimals, from there on two, so 9.99
  // bps become 0.0999 and print as 0.100, while 10 bps print as 0.10.
  const NumberCase cases[] = {{7.5, "0.075 %"}, {12, "0.12 %"}, {150, "1.50 %"}, {9.99, "0.100 %"}, {10, "0.10 %"}};
  for (const auto& c : cases) EXPECT_EQ(format_bps_as_pct(c.in), c.out) << c.in;
}

TEST(FormatSpread, BpsThenPercent) {
  EXPECT_EQ(format_spread(7.5), "7.5 bps (0.075 %)");
  EXPECT_EQ(format_spread(25), "25 bps (0.25 %)");
}

TEST(FormatUsd, TierByMagnitudeThenRound) {
  // The unit is also picked before rounding: 999'999 is still under a million, so it prints as
  // $1000k and not $1.0M. A negative amount is tiered by its magnitude, and its minus sign follows
  // the dollar sign.
  const NumberCase cases[] = {
      {1'234'567, "$1.2M"}, {18'400, "$18k"},    {999'999, "$1000k"}, {850, "$850"},
      {2.5e9, "$2.5B"},     {999.5, "$1000"},    {1e6, "$1.0M"},      {-2'000, "$-2k"},
      {0, "$0"},            {250'000, "$250k"},  {1e8, "$100.0M"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_usd(c.in), c.out) << c.in;
}

TEST(FormatSignedBps, SignAlwaysShown) {
  // Zero takes the plus sign, and -0.04 keeps its minus although it rounds to 0.0.
  const NumberCase cases[] = {{183.02, "+183 bps"}, {-3.3, "-3.3 bps"}, {0, "+0.0 bps"}, {-0.04, "-0.0 bps"}};
  for (const auto& c : cases) EXPECT_EQ(format_signed_bps(c.in), c.out) << c.in;
}

TEST(FormatAge, SpansAndDirection) {
  const struct {
    // Seconds from the first argument to the second, so a negative value puts the first instant in
    // the future. Units are cut, not rounded: 3'599 s are 59 min and -90 s are 1 min. One minute
    // is the smallest span shown, and hours run up to 47 before days take over at 172'800 s.
    std::int64_t d;
    const char* out;
  } cases[] = {
      {30, "1 min ago"},          {0, "1 min ago"},           {-1, "in 1 min"},          {3'599, "59 min ago"},
      {3'600, "1 h ago"},         {172'799, "47 h ago"},      {172'800, "2 d ago"},      {29 * 86'400 + 23 * 3'600, "29 d ago"},
      {-90, "in 1 min"},          {-3 * 86'400, "in 3 d"},    {47 * 3600 + 59 * 60, "47 h ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_age(1'000'000, 1'000'000 + c.d), c.out) << c.d;
}

TEST(FormatAge, ExtremeInstantsDoNotOverflow) {
  const auto lo = std::numeric_limits<std::int64_t>::min();
  const auto hi = std::numeric_limits<std::int64_t>::max();
  // hi - lo is 2^64 - 1, which a signed 64-bit subtraction can't hold, so the expected day count
  // is worked out in 128 bits.
  EXPECT_EQ(format_age(lo, hi), std::to_string(static_cast<unsigned long long>(
                                    (static_cast<__int128>(hi) - lo) / 86'400)) + " d ago");
  // The distance from lo to 0 is 2^63, one more than the largest int64. Searching backwards from
  // position 0 tests for the prefix.
  EXPECT_EQ(format_age(0, lo).rfind("in ", 0), 0u);
}

TEST(ParseDecimal, WholeTextOneFiniteNumber) {
  const struct {
    std::optional<std::string_view> in;
    // An empty value means refused. Spaces on either side, group separators, the words for
    // infinity and NaN, and numbers too large for a double such as 1e400 are all refused, just
    // like absent text.
    std::optional<double> out;
  } cases[] = {
      {"0.000123", 0.000123}, {"-4.5", -4.5}, {"1e-3", 0.001}, {".5", 0.5}, {"5.", 5.0}, {"+2", 2.0},
      {"1E3", 1000.0},        {"", {}},       {" 1", {}},     {"1,000", {}}, {"n/a", {}}, {"1e400", {}},
      {"inf", {}},            {"NaN", {}},    {"infinity", {}}, {".", {}}, {"1e", {}}, {"1 ", {}}, {std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.in), c.out) << (c.in ? *c.in : "(absent)");
  const auto negative_zero = parse_decimal("-0");
  ASSERT_TRUE(negative_zero);
  EXPECT_EQ(*negative_zero, 0.0);
  // -0.0 == 0.0 is true, so only the sign bit shows that the minus survived parsing.
  EXPECT_TRUE(std::signbit(*negative_zero));
}

TEST(EdgeRouteLabel, BuyArrowSell) {
  EXPECT_EQ(edge_route_label(BestEdge{.buy = ListingExchange::Gate, .sell = ListingExchange::Mexc}),
            "Gate \u2192 MEXC");
  EXPECT_EQ(edge_route_label(BestEdge{.buy = ListingExchange::Okx, .sell = ListingExchange::Bybit}),
            "OKX \u2192 Bybit");
}

TEST(ExchangeVolumeLabels, NameAndVolumeWhenKnown) {
  // The OKX entry has no volume but does have a value in its third field, which must not be
  // printed in place of the volume.
  const std::vector<ExchangeListing> entries{{ListingExchange::Gate, 12'000.0, {}},
                                             {ListingExchange::Okx, {}, 3.0}};
  EXPECT_EQ(exchange_volume_labels(entries), (std::vector<std::string>{"Gate $12k", "OKX"}));
}

TEST(SignalTexts, OneSignInOrder) {
  const std::vector<ScoreSignal> signals{{"a", true}, {"b", false}, {"c", true}};
  EXPECT_EQ(signal_texts(signals, true), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(signal_texts(signals, false), (std::vector<std::string>{"b"}));
}

// A row with every optional piece filled in. The total volume matches its parts: 310'000 +
// 1'100'000 = 1'410'000, with Bybit's volume unknown.
NewListing summary_row() {
  NewListing row;
  row.symbol = "XYZ";
  row.name = "Xyz Token";
  row.age = "3 h ago";
  row.listed = "07 Mar 14:30";
  row.trades_on = {{ListingExchange::Gate, 310'000.0, {}},
                   {ListingExchange::Mexc, 1'100'000.0, {}},
                   {ListingExchange::Bybit, {}, {}}};
  row.volume_usd = 1'410'000.0;
  row.change_24h_pct = 12.3;
  row.market_cap_usd = 8.5e6;
  row.spread_bps = 25.0;
  row.best_edge = BestEdge{.buy = ListingExchange::Gate, .sell = ListingExchange::Mexc, .gross_bps = 198,
                           .net_bps = 183.02, .blocked = "Gate withdrawals closed"};
  row.signals = {{"on Bybit", true}, {"Gate + MEXC", true}, {"vol $1.4M", true}};
  // Three signals but a score of 4, so a summary that counted signals instead of printing this
  // field would fail.
  row.score = 4;
  return row;
}

TEST(ListingSummary, EveryPieceInOrder) {
  EXPECT_EQ(listing_summary(summary_row()),
            "XYZ (Xyz Token) | listed 3 h ago (07 Mar 14:30) | Gate $310k, MEXC $1.1M, Bybit | vol $1.4M | "
            "24h +12.3 % | mcap $8.5M | spread 25 bps (0.25 %) | edge Gate \u2192 MEXC net +183 bps "
            "(Gate withdrawals closed) | score 4 + on Bybit, Gate + MEXC, vol $1.4M");
}

TEST(ListingSummary, BareRowHasFivePieces) {
  NewListing row;
  row.symbol = "XYZ";
  row.age = "1 min ago";
  row.listed = "07 Mar 14:30";
  row.trades_on = {{ListingExchange::Mexc, {}, {}}};
  // Unset optional values drop their whole piece, separator included. The name, volume and score
  // are printed even at their defaults, hence the empty parentheses and "vol $0".
  EXPECT_EQ(listing_summary(row), "XYZ () | listed 1 min ago (07 Mar 14:30) | MEXC | vol $0 | score 0");
}

TEST(ListingSummary, OnlyNegativeSignals) {
  NewListing row = summary_row();
  row.signals = {{"thin: $18k vol", false}};
  row.score = -1;
  const std::string summary = listing_summary(row);
  // With no positive signal the plus part is left out, and the minus part follows the score
  // directly.
  EXPECT_TRUE(summary.ends_with(" | score -1 - thin: $18k vol")) << summary;
}

}  // namespace
}  // namespace tolvane_core::scanner
