/*
 * Checks which newly listed tokens get a row and in what order the rows stand. The first tests
 * cover the exclusion rules by themselves, the next ones merge Gate and MEXC listings into
 * candidates, and the last ones look at the finished rows and their sorting. A fixture supplies
 * the source lists through chained calls, and times are set relative to NOW.
 */
#include "core/scanner/candidates.hpp"

#include <gtest/gtest.h>

#include "listing_fixture.hpp"

namespace tolvane_core::scanner {
namespace {

using namespace testing;

TEST(IsLeveragedToken, DigitThenLOrSAndANameOfLongOrShort) {
  // The base must end in a digit and an upper-case L or S, and the name must be empty or contain
  // "long" or "short" in either case; "shorty" passes, while "Abacus" clears ABC3L. The literal
  // before "3L" is split because a hex escape takes in every hex digit that follows, so the 3
  // would become part of it.
  const struct {
    const char* base;
    const char* name;
    bool leveraged;
  } cases[] = {
      {"ABC3L", "ABC 3x Long", true},  {"ABC3L", "", true},          {"ABC3L", "Abacus", false},
      {"ABCL", "Long Coin", false},    {"ABC5S", "ABC 5X SHORT", true}, {"ABC3S", "shorty", true},
      {"3L", "", true},                {"L", "", false},              {"ABC3X", "", false},
      {"ABC\xC3\xA9" "3L", "", true},  {"AB\xC3\xA9L", "", false},      {"ABC3l", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_leveraged_token(c.base, c.name), c.leveraged) << c.base << "/" << c.name;
}

TEST(Exclusions, GateCategoryAndMexcTokenisedStocks) {
  // A category of any kind excludes a Gate pair. A pair without a currency entry is kept, unless
  // its base and name mark it as leveraged.
  TextMap<GateCurrency> currencies;
  currencies["CAT"] = currency("CAT");
  currencies["CAT"].category = {"meme"};
  currencies["PLAIN"] = currency("PLAIN");
  EXPECT_TRUE((GatePair{"CAT", "Cat", "USDT", 0}).is_excluded(currencies));
  EXPECT_FALSE((GatePair{"PLAIN", "Plain", "USDT", 0}).is_excluded(currencies));
  EXPECT_FALSE((GatePair{"NONE", "None", "USDT", 0}).is_excluded(currencies));
  EXPECT_TRUE((GatePair{"NONE3L", "None 3x long", "USDT", 0}).is_excluded(currencies));

  MexcSymbol stock = mexc_symbol("AAPL");
  stock.conceptPlates = std::vector<std::string>{"Hot", "Tokenized Stocks"};
  EXPECT_TRUE(stock.is_excluded());
  // The plate is compared with its exact case, so the lower-case spelling doesn't exclude.
  stock.conceptPlates = std::vector<std::string>{"tokenized stocks"};
  EXPECT_FALSE(stock.is_excluded());
  MexcSymbol leveraged = mexc_symbol("ABC3L");
  EXPECT_TRUE(leveraged.is_excluded());  // no name
  leveraged.fullName = "Abacus";
  EXPECT_FALSE(leveraged.is_excluded());

  const TextSet spot{"BTC"};
  EXPECT_FALSE(keep_mexc_candidate(spot, mexc_symbol("BTC")));
  EXPECT_TRUE(keep_mexc_candidate(spot, mexc_symbol("NEW")));
}

TEST(Candidates, EarliestTimeAndTheCreatorsName) {
  SourceFixture f;
  // Time and name are settled separately: XYZ takes the earlier time, MEXC's 5 days against Gate's
  // 2, but keeps Gate's name.
  f.gate("XYZ", NOW - 2 * DAY, "").mexc("XYZ", NOW - 5 * DAY, "Xyz Token");
  f.mexc("MEX", NOW - DAY, "Mex Token").gate("MEX", NOW - 3 * DAY, "Gate's Mex");
  const CandidateMap candidates = collect_candidates(f.view(), f.mexc_dates);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates.at("XYZ").listed_at, NOW - 5 * DAY);
  EXPECT_EQ(candidates.at("XYZ").name, "");  // Gate created it, even with an empty name
  // Gate comes first whatever the lists' order.
  EXPECT_EQ(candidates.at("MEX").listed_at, NOW - 3 * DAY);
  EXPECT_EQ(candidates.at("MEX").name, "Gate's Mex");

  // Without a Gate pair the name comes from MEXC, and stays empty when MEXC gives none.
  SourceFixture only_mexc;
  only_mexc.mexc("ONE", NOW - DAY, "One Token").mexc("TWO", NOW - DAY);
  const CandidateMap mexc = collect_candidates(only_mexc.view(), only_mexc.mexc_dates);
  EXPECT_EQ(mexc.at("ONE").name, "One Token");
  EXPECT_EQ(mexc.at("TWO").name, "");
}

TEST(Candidates, WhichTokensGetARow) {
  SourceFixture f;
  // The old mark on the MEXC pair rules the token out, although Gate listed it 3 days ago.
  f.gate("OLDMEXC", NOW - 3 * DAY).mexc("OLDMEXC", std::nullopt, "", /*old=*/true);
  f.mexc("UNDATED", std::nullopt);
  // A Gate time of zero gives no row, and yesterday's MEXC date doesn't rescue ZEROTOO.
  f.gate("ZERO", 0);
  f.gate("ZEROTOO", 0).mexc("ZEROTOO", NOW - DAY);
  f.gate("BTC", NOW - DAY).mexc("ETH", NOW - DAY);  // on Binance spot
  f.gate("FRESH", NOW - DAY);
  // A listing time still ahead is no reason to leave a token out.
  f.mexc("LATER", NOW + 3 * DAY);
  const std::vector<NewListing> rows = rows_of(f);
  std::vector<std::string> symbols;
  for (const NewListing& row : rows) symbols.push_back(row.symbol);
  // Sorted here because the order of the rows isn't what this test is about.
  std::ranges::sort(symbols);
  EXPECT_EQ(symbols, (std::vector<std::string>{"FRESH", "LATER"}));

  // Once the cache holds the date, the MEXC-only token gets its row.
  f.mexc_dates["UNDATEDUSDT"] = NOW - HOUR;
  // The date cache is keyed by the full pair name, quote included, while rows go by the base.
  EXPECT_NE(row_of(rows_of(f), "UNDATED"), nullptr);
}

TEST(Candidates, ExcludedPairsGiveNoRow) {
  SourceFixture f;
  f.gate("CAT", NOW - DAY).gate("LEV3L", NOW - DAY, "Lev 3x Long").gate("FINE", NOW - DAY);
  f.gate_currencies["CAT"] = currency("CAT");
  f.gate_currencies["CAT"].category = {"x"};
  f.mexc("AAPL", NOW - DAY);
  // back() is the AAPL symbol only because it was added just before.
  f.mexc_symbols.back().conceptPlates = std::vector<std::string>{"Tokenized Stocks"};
  const std::vector<NewListing> rows = rows_of(f);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].symbol, "FINE");
}

TEST(SortListings, ScoreThenVolumeStable) {
  // Score decides first, so C leads with a volume of 1 and E comes last despite 9e9. Among the
  // threes B has the largest volume; A and D tie on both and keep their input order, which gives
  // CBADE.
  std::vector<NewListing> rows{
      {.symbol = "A", .volume_usd = 5'000, .score = 3},
      {.symbol = "B", .volume_usd = 80'000, .score = 3},
      {.symbol = "C", .volume_usd = 1, .score = 4},
      {.symbol = "D", .volume_usd = 5'000, .score = 3},
      {.symbol = "E", .volume_usd = 9e9, .score = -4},
  };
  sort_listings(rows);
  std::string order;
  for (const NewListing& row : rows) order += row.symbol;
  EXPECT_EQ(order, "CBADE");
}

}  // namespace
}  // namespace tolvane_core::scanner
