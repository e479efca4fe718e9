/*
 * Checks the conversions between doubles and text in both directions. shortest, fixed and
 * signed_fixed write a double, and parse_price reads one back as an optional that is empty when
 * the text does not match its grammar. The tables lean on values where binary and decimal
 * disagree: ties, neighbouring doubles, signed zeros, the ends of the range and the non-finite
 * values.
 */
#include "platform/text/text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using platform::text::fixed;
using platform::text::parse_price;
using platform::text::shortest;
using platform::text::signed_fixed;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The text holds just enough digits to read back as the same double, and never an exponent. The
// largest double therefore becomes its 17 digits followed by 292 zeros.
TEST(Shortest, PositionalShortestRoundTrip) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {1.0, "1"},
      {0.01, "0.01"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0"},
      {0.0, "0"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},  // shortest digits padded, not the exact binary value
      {1e-7, "0.0000001"},
      {2.5e-5, "0.000025"},
      {1234567.0, "1234567"},
      {0.25, "0.25"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {nan, "NaN"},
      {-nan, "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest(c.value), c.text) << c.text;
}

// Rounding looks at the binary value, not the decimal literal: 0.125 is stored exactly, so it is a
// true tie and goes to the even 0.12, while 1.005 is stored slightly low and is no tie at all.
TEST(Fixed, RoundsHalfToEvenOnTheExactValue) {
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {2.25, 1, "2.2"},    // exact tie: even
      {2.35, 1, "2.4"},    // 2.35000000000000008882 in binary
      {1.005, 2, "1.00"},  // 1.00499999999999989342 in binary
      {0.125, 2, "0.12"},
      {0.5, 0, "0"},
      {1.5, 0, "2"},
      {12.6, 0, "13"},
      {7.46, 1, "7.5"},
      {-42.0, 1, "-42.0"},
      {5.0, 1, "5.0"},
      {0.075, 3, "0.075"},
      {-0.0, 2, "-0.00"},
      {-0.001, 2, "-0.00"},
      {1e21, 1, "1000000000000000000000.0"},
      {3.0, -1, "3"},  // a negative count means none
      {nan, 2, "NaN"},
      {inf, 3, "inf"},
      {-inf, 3, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.value, c.decimals), c.text) << c.text;
}

// Rounds as fixed does: 0.35 is stored just below the tie and gives +0.3. Zero shows the sign it
// carries, and NaN shows none, even when negated.
TEST(SignedFixed, AlwaysShowsTheSign) {
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {1.5, 2, "+1.50"},     {-0.25, 2, "-0.25"}, {0.0, 2, "+0.00"}, {-0.0, 2, "-0.00"},
      {140.4, 0, "+140"},    {-62.0, 0, "-62"},   {0.125, 2, "+0.12"}, {0.35, 1, "+0.3"},
      {12.3456, 4, "+12.3456"}, {nan, 2, "NaN"},  {-nan, 1, "NaN"},  {inf, 2, "+inf"},
      {-inf, 2, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_fixed(c.value, c.decimals), c.text) << c.text;
}

// Out of range is not a rejection: 1e400 parses to infinity, and so does an exponent too long for
// any integer type. 4e-324 goes to the nearest double, the smallest subnormal, which is written
// 5e-324.
TEST(ParsePrice, AcceptsTheGrammarWithOneRoundedConversion) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"1", 1.0},
      {"0.1", 0.1},
      {"+2.5", 2.5},
      {"-2.5", -2.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1E-3", 0.001},
      {"2.5e+2", 250.0},
      {"1.e2", 100.0},
      {"00012.5000", 12.5},
      {"0.30000000000000004", 0.30000000000000004},
      // halfway between 1 and the next double: ties to even
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      // one more digit past halfway: only a whole-text conversion rounds up
      {"1.000000000000000111022302462515654042363166809082031251", 1.0000000000000002},
      {"4e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e99999999999999999999", inf},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"iNfInItY", inf},
  };
  for (const auto& c : cases) {
    const auto v = parse_price(c.text);
    // An ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(v.has_value()) << c.text;
    // Exact equality on purpose: a result one double away is a failure.
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

// 2e-324 is less than half the smallest subnormal, so it rounds to zero.
TEST(ParsePrice, UnderflowKeepsTheSignOfZero) {
  const struct {
    const char* text;
    bool negative;
  } cases[] = {{"1e-400", false}, {"-1e-400", true}, {"-0", true}, {"0.0e99999", false}, {"2e-324", false}};
  for (const auto& c : cases) {
    const auto v = parse_price(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, 0.0) << c.text;
    // -0.0 == 0.0 holds, so only signbit can tell the two zeros apart.
    EXPECT_EQ(std::signbit(*v), c.negative) << c.text;
  }
}

// Kept apart from the value table because NaN never equals itself; isnan has to do the check.
TEST(ParsePrice, NanInAnyCase) {
  for (const char* text : {"nan", "NaN", "NAN", "-nan", "+nan"}) {
    const auto v = parse_price(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_TRUE(std::isnan(*v)) << text;
  }
}

// Several of these, such as 0x10, nan(1) and infin, have a beginning that strtod would accept, so
// the whole text must match and not just a prefix.
TEST(ParsePrice, RejectsEverythingElse) {
  for (const char* text : {"", " ", ".", "+", "-", "+-1", "--1", " 1", "1 ", "1\n", "1,5", "1_000", "0x10", "0x1p3",
                           "1e", "1e+", "e5", ".e5", "1.2.3", "1e5.5", "nan(1)", "infin", "infinityy", "in",
                           "$1", "1$", "１", "1\xc2\xa0"}) {
    EXPECT_FALSE(parse_price(text).has_value()) << '"' << text << '"';
  }
  // The explicit length keeps the NUL inside the view; built from a plain C string it would end
  // early and read as the valid "1".
  EXPECT_FALSE(parse_price(std::string_view("1\0", 2)).has_value());
}

}  // namespace
