/*
 * Checks the texts shown for a Gate listing, the decision that turns Gate's currency and pair data
 * into a listing, the excerpt made of an error body, and the root URL of the Gate API. Tables of
 * inputs and expected results drive the wording, decision and excerpt tests, and a trace names the
 * row that failed. The time zone and the URL variable belong to the whole process, so the tests
 * that set them clear them again.
 */
#include "core/listings.hpp"
#include "core/listings_check.hpp"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace tolvane_core::listings;

// A zone with an offset that is not whole hours catches UTC leaking through.
class ListingTexts : public testing::Test {
 protected:
  void SetUp() override {
    // POSIX reverses the sign: -5:30 is 5 hours 30 minutes ahead of UTC, so 09:00 UTC reads 14:30.
    setenv("TZ", "IST-5:30", 1);
    // localtime_r need not notice a changed TZ by itself; tzset() makes the C library read it.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

constexpr std::int64_t MARCH_5_2025_0900_UTC = 1741165200;  // 14:30 in the test's zone

TEST_F(ListingTexts, ShortAndLong) {
  const struct {
    GateListing listing;
    std::string_view short_text;
    std::string_view long_text;
  } cases[] = {
      {{NotListed{}}, "not on Gate", "Gate does not list the coin"},
      {{Delisted{}}, "Gate: delisted", "Gate has delisted the coin"},
      {{CoinAdded{true}}, "Gate: deposits open", "Gate added the coin with deposits open, no USDT pair yet"},
      {{CoinAdded{false}}, "Gate: coin added", "Gate added the coin, deposits closed, no USDT pair yet"},
      {{PairAdded{MARCH_5_2025_0900_UTC}},
       "Gate: opens 05 Mar 14:30",
       "Gate added the USDT pair, buying opens 2025-03-05 14:30"},
      {{PairAdded{}}, "Gate: pair added", "Gate added the USDT pair, trading not open yet"},
      {{PairTrading{}}, "Gate: trading", "Gate trades the USDT pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.short_text);
    EXPECT_EQ(c.listing.short_text(), c.short_text);
    EXPECT_EQ(c.listing.long_text(), c.long_text);
  }
}

TEST_F(ListingTexts, AStartBeyondTheCalendarShowsTheNumber) {
  // About 3.2 billion years back, a year that does not fit a 32-bit int. Both texts then fall back
  // to the raw seconds.
  const GateListing far{PairAdded{-99999999999999999}};
  EXPECT_EQ(far.long_text(), "Gate added the USDT pair, buying opens -99999999999999999");
  EXPECT_EQ(far.short_text(), "Gate: opens -99999999999999999");
}

// The order of the rules matters. Delisted wins over any pair, and without a pair the deposit flag
// decides. A start later than now wins even over "tradable"; a start equal to now or 0 leaves the
// decision to the trade status, compared with its case.
TEST(DecideGateListing, Table) {
  const std::int64_t now = 1'700'000'000;
  const GateCurrency open{.delisted = false, .deposit_disabled = false};
  const GateCurrency closed{.delisted = false, .deposit_disabled = true};
  const GateCurrency delisted{.delisted = true, .deposit_disabled = false};
  const struct {
    const char* name;
    GateCurrency currency;
    std::optional<GatePair> pair;
    GateListing expected;
  } cases[] = {
      {"delisted, whatever the pair", delisted, GatePair{"tradable", 0}, {Delisted{}}},
      {"delisted without a pair", delisted, std::nullopt, {Delisted{}}},
      {"no pair, deposits open", open, std::nullopt, {CoinAdded{true}}},
      {"no pair, deposits closed", closed, std::nullopt, {CoinAdded{false}}},
      {"buying opens later", open, GatePair{"tradable", now + 3600}, {PairAdded{now + 3600}}},
      {"one second ahead", open, GatePair{"untradable", now + 1}, {PairAdded{now + 1}}},
      {"start equal to now", open, GatePair{"untradable", now}, {PairAdded{}}},
      {"start 0", open, GatePair{"untradable", 0}, {PairAdded{}}},
      {"tradable", open, GatePair{"tradable", now - 10}, {PairTrading{}}},
      {"buyable", closed, GatePair{"buyable", now}, {PairTrading{}}},
      {"a capital letter does not trade", open, GatePair{"Tradable", 0}, {PairAdded{}}},
      {"sellable is not trading", open, GatePair{"sellable", 0}, {PairAdded{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_gate_listing(c.currency, c.pair, now), c.expected);
  }
}

// The cap is 200 bytes, not characters, and the ellipsis comes on top of it. 199 letters plus a
// two-byte one make 201 bytes, so the cut falls back to 199. One control character becomes one
// space, which turns "\r\n" into two.
TEST(ErrorBodyExcerpt, CapsAndCleans) {
  const std::string long_ascii(300, 'x');
  std::string long_multibyte(199, 'a');
  long_multibyte += "\u00e9tail";  // the two-byte letter would straddle the cap
  const struct {
    const char* name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"short JSON unchanged", R"({"label":"TOO_MANY_REQUESTS"})", R"({"label":"TOO_MANY_REQUESTS"})"},
      {"empty", "", ""},
      {"exactly the cap", std::string(200, 'y'), std::string(200, 'y')},
      {"longer than the cap", long_ascii, std::string(200, 'x').append("\u2026")},
      {"never a split character", long_multibyte, std::string(199, 'a').append("\u2026")},
      {"line breaks and escapes", "a\r\nb\x1b[31mc\x7f", "a  b [31mc "},
      {"C1 controls", "a\u009bb\u0085c", "a b c"},
      {"other letters kept", "caf\u00e9 \u2013 \u65e5", "caf\u00e9 \u2013 \u65e5"},
      {"bytes that are not UTF-8", "a\xff\xc3(b", "a\uFFFD\uFFFD(b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_body_excerpt(c.body), c.expected);
  }
}

TEST(GateApiUrl, TheVariableReplacesTheRoot) {
  // A value from the caller's environment would hide the default.
  unsetenv(GATE_API_URL_VARIABLE);
  EXPECT_EQ(gate_api_url(), "https://api.gateio.ws/api/v4");
  setenv(GATE_API_URL_VARIABLE, "http://127.0.0.1:4567/api/v4/", 1);
  // The trailing slash is dropped, so a path starting with a slash can be appended.
  EXPECT_EQ(gate_api_url(), "http://127.0.0.1:4567/api/v4");
  unsetenv(GATE_API_URL_VARIABLE);
}

}  // namespace
