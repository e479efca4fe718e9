/*
 * Checks how raw exchange data becomes a listing row and how that row is scored. The BuildListing
 * tests fill a SourceFixture, send it through one_row, which collects the candidates and builds
 * the row of one symbol, and compare single fields with figures worked out by hand. The tests of
 * quotes, edges and holder counts call their function directly, and the ScoreListing tests set
 * fields on a ready-made NewListing, so a failure there points at scoring and not at building.
 * Time enters as NOW, used both for the listing dates and for the moment of evaluation, so limits
 * can be tested exactly.
 */
#include "core/scanner/score.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/scanner/texts.hpp"
#include "listing_fixture.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::scanner {
namespace {

using namespace testing;

// The view, the context and the candidates are rebuilt on each call, so a test can change the
// fixture between two calls and see the effect. An empty result has two causes that a caller can't
// tell apart: the symbol is no candidate, or build_listing turned it down.
std::optional<NewListing> one_row(const SourceFixture& f, std::string_view symbol, std::int64_t now = NOW) {
  const ListingSources sources = f.view();
  const ListingContext context(sources);
  CandidateMap candidates = collect_candidates(sources, f.mexc_dates);
  const auto it = candidates.find(symbol);
  if (it == candidates.end()) return std::nullopt;
  return build_listing(it->second, now, context);
}

TEST(BuildListing, WindowBoundaries) {
  SourceFixture f;
  // The window includes its far end: a listing exactly LISTING_WINDOW old still gives a row, one
  // older by a single unit gives none. A start in the future is kept as well.
  f.gate("EDGE", NOW - LISTING_WINDOW).gate("PAST", NOW - LISTING_WINDOW - 1).gate("SOON", NOW + 3 * DAY);
  const auto edge = one_row(f, "EDGE");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->age, "30 d ago");
  EXPECT_FALSE(one_row(f, "PAST"));
  const auto soon = one_row(f, "SOON");
  ASSERT_TRUE(soon);
  EXPECT_EQ(soon->age, "in 3 d");
  EXPECT_TRUE(soon->signals.empty());  // no volume, yet no "thin" warning before trading starts
  EXPECT_EQ(soon->listed, platform::text::format_local_time(NOW + 3 * DAY, "%d %b %H:%M"));
  EXPECT_FALSE(soon->new_since_start);
}

TEST(BuildListing, ListingTimesFarOutOfRange) {
  SourceFixture f;
  // With a non-negative NOW, subtracting the smallest 64-bit value from it would overflow, so the
  // age check must cope with both ends of the range. The past extreme drops out of the window,
  // while the future one stays a scheduled listing.
  f.gate("ANCIENT", std::numeric_limits<std::int64_t>::min()).gate("FUTURE", std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(one_row(f, "ANCIENT"));
  const auto future = one_row(f, "FUTURE");
  ASSERT_TRUE(future);
  EXPECT_EQ(future->listed, "");  // no calendar date
  // rfind with position 0 is a prefix test. The wording must be that of a future date; the number
  // after it is left open.
  EXPECT_EQ(future->age.rfind("in ", 0), 0u);
}

TEST(BuildListing, ExchangeWithoutTickerHasNoFigures) {
  SourceFixture f;
  f.gate("XYZ", NOW - DAY).mexc("XYZ", NOW - DAY);
  // MEXC alone has a ticker. Its 4 % and its 20,000 therefore become the row's change and volume,
  // and no edge can arise because that takes quotes from two exchanges.
  f.mexc_tickers["XYZ"] = stats(20'000, 1.0, 1.01, 4.0);
  const auto row = one_row(f, "XYZ");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->trades_on.size(), 2u);
  // Comparing the whole entry shows that the figures are absent, not zero, for a listed exchange
  // without a ticker.
  EXPECT_EQ(row->trades_on[0], (ExchangeListing{ListingExchange::Gate, {}, {}}));
  EXPECT_EQ(row->trades_on[1].exchange, ListingExchange::Mexc);
  EXPECT_EQ(row->change_24h_pct, 4.0);
  EXPECT_FALSE(row->best_edge);
  EXPECT_EQ(row->volume_usd, 20'000);
}

TEST(BuildListing, ATickerAloneDoesNotListAToken) {
  SourceFixture f;
  f.gate("ONLY", NOW - DAY);
  // MEXC reports figures for the base, but its symbol list does not hold it.
  f.mexc_tickers["ONLY"] = stats(50'000, 1.0, 1.01, 2.0);
  const auto row = one_row(f, "ONLY");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->trades_on.size(), 1u);
  EXPECT_EQ(row->trades_on[0].exchange, ListingExchange::Gate);
  // The 50,000 from MEXC must not leak into the total. With no figures from a listing exchange the
  // sum is 0, not empty.
  EXPECT_EQ(row->volume_usd, 0.0);
}

TEST(BuildListing, AnExcludedGatePairStillCountsAsListed) {
  SourceFixture f;
  f.gate("CAT", NOW - DAY).mexc("CAT", NOW - DAY, "Cat");
  f.gate_currencies["CAT"] = currency("CAT");
  // The category is what sets this pair apart. Gate must still head trades_on, and the name is the
  // one given with the MEXC symbol.
  f.gate_currencies["CAT"].category = {"meme"};
  const auto row = one_row(f, "CAT");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->trades_on.size(), 2u);
  EXPECT_EQ(row->trades_on[0].exchange, ListingExchange::Gate);
  EXPECT_EQ(row->name, "Cat");
}

TEST(BuildListing, MostTradedExchangeGivesSpreadAndChange) {
  SourceFixture f;
  f.gate("TIE", NOW - DAY).mexc("TIE", NOW - DAY);
  // Equal volumes with very different spreads show which exchange was picked: Gate's would be
  // about 952 bps, MEXC's is 0.002 / 1.001, or about 20 bps.
  f.gate_tickers["TIE"] = stats(50'000, 1.0, 1.1, 1.0);
  f.mexc_tickers["TIE"] = stats(50'000, 1.0, 1.002, 2.0);
  const auto tie = one_row(f, "TIE");
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->change_24h_pct, 2.0);  // the later exchange wins a tie
  ASSERT_TRUE(tie->spread_bps);
  EXPECT_NEAR(*tie->spread_bps, 0.002 / 1.001 * 10'000, 1e-9);

  f.gate("NOBID", NOW - DAY).mexc("NOBID", NOW - DAY);
  // Gate leads with 60,000 against 50,000 but has no bid. Change and spread come from the same
  // exchange, so the spread stays empty although MEXC could supply one. The volume is still the
  // sum of both, 60,000 + 50,000.
  f.gate_tickers["NOBID"] = stats(60'000, {}, 1.0, 7.0);
  f.mexc_tickers["NOBID"] = stats(50'000, 1.0, 1.002, 2.0);
  const auto nobid = one_row(f, "NOBID");
  ASSERT_TRUE(nobid);
  EXPECT_EQ(nobid->change_24h_pct, 7.0);
  EXPECT_FALSE(nobid->spread_bps);  // not taken from another exchange
  EXPECT_EQ(nobid->volume_usd, 110'000);
}

TEST(BuildListing, BestEdgeAndItsBlockedReason) {
  SourceFixture f;
  f.gate("XYZ", NOW - DAY).mexc("XYZ", NOW - DAY);
  // Buying takes the ask and selling takes the bid, so the pair is Gate's 1.000 against MEXC's
  // 1.020. The reverse, buying at 1.030 to sell at 0.990, would lose.
  f.gate_tickers["XYZ"] = stats(50'000, 0.990, 1.000);
  f.mexc_tickers["XYZ"] = stats(50'000, 1.020, 1.030);
  auto row = one_row(f, "XYZ");
  ASSERT_TRUE(row && row->best_edge);
  EXPECT_EQ(row->best_edge->buy, ListingExchange::Gate);
  EXPECT_EQ(row->best_edge->sell, ListingExchange::Mexc);
  // The gap is measured against the mean of the two mid prices, 0.995 and 1.025: 0.020 / 1.010
  // gives about 198 bps. Costs of 15 bps for this pair leave about 183.
  const double gross = (1.020 - 1.000) / ((0.995 + 1.025) * 0.5) * 10'000;
  EXPECT_DOUBLE_EQ(row->best_edge->gross_bps, gross);
  EXPECT_DOUBLE_EQ(row->best_edge->net_bps, gross - 15);
  EXPECT_NEAR(row->best_edge->net_bps, 183.0, 0.1);
  EXPECT_FALSE(row->best_edge->blocked);
  EXPECT_TRUE(row->best_edge->open());

  f.gate_currencies["XYZ"] = currency("XYZ");
  // The token has to leave the exchange where it is bought and arrive where it is sold. Closed
  // deposits on Gate thus don't matter while Gate is the buying side.
  f.gate_currencies["XYZ"].deposit_disabled = true;
  row = one_row(f, "XYZ");
  EXPECT_FALSE(row->best_edge->blocked);  // the gap sells on MEXC
  // Both Gate flags are set from here on, so the reason in the text must follow from Gate's side
  // in the trade and not from whichever flag happens to be set.
  f.gate_currencies["XYZ"].withdraw_disabled = true;
  row = one_row(f, "XYZ");
  EXPECT_EQ(row->best_edge->blocked, "Gate withdrawals closed");
  EXPECT_EQ(row->best_edge->buy, ListingExchange::Gate);  // still chosen
  EXPECT_FALSE(row->best_edge->open());

  // Selling on Gate is blocked by closed deposits.
  f.gate_tickers["XYZ"] = stats(50'000, 1.040, 1.050);
  // Gate's bid of 1.040 now beats MEXC's ask of 1.030, which turns the direction round. The same
  // two flags then give the other reason.
  row = one_row(f, "XYZ");
  EXPECT_EQ(row->best_edge->sell, ListingExchange::Gate);
  EXPECT_EQ(row->best_edge->blocked, "Gate deposits closed");
}

TEST(EdgeQuotes, VolumeBidAndAskChecks) {
  // Each of the last three entries breaks just one rule and would pass the others, so a check that
  // stops working shows up as an extra quote.
  const std::vector<ExchangeFigures> present{
      {ListingExchange::Gate, stats(10'000, 1.0, 1.0)},     // exactly enough volume, zero spread
      {ListingExchange::Mexc, stats(9'999, 1.0, 1.1)},      // too little volume
      {ListingExchange::Bybit, stats(50'000, 0.0, 1.1)},    // no positive bid
      {ListingExchange::Okx, stats(50'000, 1.2, 1.1)},      // crossed
  };
  const auto quotes = edge_quotes(present);
  ASSERT_EQ(quotes.size(), 1u);
  EXPECT_EQ(quotes[0].mid, 1.0);
  EXPECT_FALSE(best_edge(quotes, nullptr));  // fewer than two quotes
}

TEST(BestEdge, TiesKeepTheEarlierPairAndNegativeNetIsKept) {
  // Same prices everywhere: every pair's gross is negative (ask above bid);
  // Bybit and OKX pay the same fee, so Gate->Bybit and Gate->OKX tie and the
  // first pair wins.
  const std::vector<ExchangeFigures> present{
      {ListingExchange::Gate, stats(50'000, 1.0, 1.001)},
      {ListingExchange::Bybit, stats(50'000, 1.0, 1.001)},
      {ListingExchange::Okx, stats(50'000, 1.0, 1.001)},
  };
  // The tied pairs are computed from identical numbers, so their results are equal to the last bit
  // and the order of the input decides. Reordering the list would change the expected exchange.
  const auto edge = best_edge(edge_quotes(present), nullptr);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->buy, ListingExchange::Gate);
  EXPECT_EQ(edge->sell, ListingExchange::Bybit);
  // An edge that is present need not be a profit. One unit costs 1.001 and brings 1.0, a loss of
  // about 10 bps before fees.
  EXPECT_LT(edge->net_bps, 0);
}

TEST(BuildListing, MarketCapHoldersNameAndBinanceFlags) {
  SourceFixture f;
  f.gate("ZERO", NOW - DAY).gate("BAD", NOW - DAY).gate("none", NOW - DAY).gate("ALP", NOW - DAY, "");
  f.gate_currencies["ZERO"] = currency("ZERO");
  f.gate_currencies["ZERO"].market_cap = "5000000";
  f.gate_currencies["BAD"] = currency("BAD");
  f.gate_currencies["BAD"].market_cap = "5000000";
  // A cap of "0" from Alpha can be read, so it settles the matter: the result is empty and Gate's
  // 5,000,000 isn't used. The "n/a" below can't be read, and there Gate's figure steps in.
  f.alpha_tokens["ZERO"] = alpha("ZERO", "Zero", "0");
  f.alpha_tokens["BAD"] = alpha("BAD", "Bad", "n/a", "+12000");
  f.alpha_tokens["NONE"] = alpha("none", "Lower");
  // The comma makes the holder count unreadable, which must empty that field alone and leave name
  // and cap intact.
  f.alpha_tokens["ALP"] = alpha("ALP", "Alpha Name", "12000000", "12,000");
  f.futures_bases.insert("ALP");

  const auto zero = one_row(f, "ZERO");
  EXPECT_FALSE(zero->market_cap_usd);
  EXPECT_TRUE(zero->binance_alpha);
  const auto bad = one_row(f, "BAD");
  EXPECT_EQ(bad->market_cap_usd, 5'000'000);
  EXPECT_EQ(bad->holders, 12'000u);
  EXPECT_EQ(bad->name, "Bad");  // an empty Gate name gives way to Alpha's
  const auto lower = one_row(f, "none");
  EXPECT_FALSE(lower->binance_alpha);  // the Alpha map is keyed in upper case
  const auto alp = one_row(f, "ALP");
  EXPECT_EQ(alp->name, "Alpha Name");
  EXPECT_EQ(alp->market_cap_usd, 12'000'000);
  EXPECT_FALSE(alp->holders);
  EXPECT_TRUE(alp->binance_futures);
}

// A text is taken whole or not at all: "12,000" must not be read as 12. The two long numbers are
// the largest 64-bit value and the one after it, which has to give empty and not wrap round to 0.
TEST(ParseHolders, PlusAndDigitsOnly) {
  const struct {
    std::optional<std::string_view> in;
    std::optional<std::uint64_t> out;
  } cases[] = {
      {"+12000", 12000u}, {"12000", 12000u}, {"12,000", {}}, {"-5", {}}, {"1.5e4", {}}, {"", {}}, {"+", {}},
      {"18446744073709551615", 18446744073709551615u}, {"18446744073709551616", {}}, {std::nullopt, {}}, {" 1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_holders(c.in), c.out) << (c.in ? *c.in : "(absent)");
}

// A neutral starting point when given 100,000: that volume is neither thin nor high, and a single
// exchange earns nothing, so the score is 0 with no signals. The start a day ago matters, because
// the thin warning applies to tokens already trading.
NewListing listed_row(double volume) {
  NewListing row;
  row.listed_at = NOW - DAY;
  row.trades_on = {{ListingExchange::Gate, volume, {}}};
  row.volume_usd = volume;
  return row;
}

TEST(ScoreListing, ThresholdsOfEverySignal) {
  const struct {
    const char* what;
    // Makes one change to the neutral row, so the expected signals stem from that change alone.
    std::function<void(NewListing&)> set;
    // Text and whether it counts in favour, in the order score_listing gives them. Limits are
    // tested on the raw number and not on the rounded text: 49,999 prints as $50k and is still
    // thin, while 12,999 holders print as 12k.
    std::vector<ScoreSignal> signals;
    // Not the number of signals: a volume of 1,000,000 gives one signal worth 2, and so does the
    // joint one for Bybit and OKX.
    std::int32_t score;
  } cases[] = {
      {"volume 1,000,000", [](NewListing& r) { r.volume_usd = 1e6; }, {{"vol $1.0M", true}}, 2},
      {"volume 250,000", [](NewListing& r) { r.volume_usd = 250'000; }, {{"vol $250k", true}}, 1},
      {"volume 249,999", [](NewListing& r) { r.volume_usd = 249'999; }, {}, 0},
      {"volume 49,999", [](NewListing& r) { r.volume_usd = 49'999; }, {{"thin: $50k vol", false}}, -1},
      {"no volume", [](NewListing& r) { r.volume_usd = 0; }, {{"thin: $0 vol", false}}, -1},
      {"scheduled, no volume", [](NewListing& r) { r.volume_usd = 0; r.listed_at = NOW + 1; }, {}, 0},
      {"mcap 9,999,999", [](NewListing& r) { r.market_cap_usd = 9'999'999; }, {}, 0},
      {"mcap 10,000,000", [](NewListing& r) { r.market_cap_usd = 1e7; }, {{"mcap $10.0M", true}}, 1},
      {"mcap 100,000,000", [](NewListing& r) { r.market_cap_usd = 1e8; }, {{"mcap $100.0M", true}}, 2},
      {"mcap 1,999,999", [](NewListing& r) { r.market_cap_usd = 1'999'999; }, {{"tiny mcap $2.0M", false}}, -1},
      {"mcap 2,000,000", [](NewListing& r) { r.market_cap_usd = 2e6; }, {}, 0},
      {"holders 12,999", [](NewListing& r) { r.holders = 12'999; }, {{"12k holders", true}}, 1},
      {"holders 9,999", [](NewListing& r) { r.holders = 9'999; }, {}, 0},
      {"spread 20", [](NewListing& r) { r.spread_bps = 20; }, {{"tight spread 20 bps (0.20 %)", true}}, 1},
      {"spread 50", [](NewListing& r) { r.spread_bps = 50; }, {}, 0},
      {"spread 100", [](NewListing& r) { r.spread_bps = 100; }, {{"wide spread 100 bps (1.00 %)", false}}, -1},
      {"change 100", [](NewListing& r) { r.change_24h_pct = 100; }, {{"pumped +100 %", false}}, -1},
      {"change 140", [](NewListing& r) { r.change_24h_pct = 140; }, {{"pumped +140 %", false}}, -1},
      {"change -50", [](NewListing& r) { r.change_24h_pct = -50; }, {{"dumped -50 %", false}}, -1},
      {"change -49.9", [](NewListing& r) { r.change_24h_pct = -49.9; }, {}, 0},
      {"futures", [](NewListing& r) { r.binance_futures = true; }, {{"Binance futures", true}}, 2},
      {"alpha", [](NewListing& r) { r.binance_alpha = true; }, {{"Binance Alpha", true}}, 1},
      {"bybit and okx",
       [](NewListing& r) { r.trades_on = {{ListingExchange::Gate, {}, {}}, {ListingExchange::Bybit, {}, {}}, {ListingExchange::Okx, {}, {}}}; },
       {{"on Bybit + OKX", true}}, 2},
      {"gate, mexc, okx",
       [](NewListing& r) { r.trades_on = {{ListingExchange::Gate, {}, {}}, {ListingExchange::Mexc, {}, {}}, {ListingExchange::Okx, {}, {}}}; },
       {{"on OKX", true}, {"Gate + MEXC", true}}, 2},
  };
  for (const auto& c : cases) {
    // A fresh row for each case keeps one case's change out of the next.
    NewListing row = listed_row(100'000);
    c.set(row);
    const Scoring scoring = score_listing(row, NOW);
    EXPECT_EQ(scoring.signals, c.signals) << c.what;
    EXPECT_EQ(scoring.score, c.score) << c.what;
  }
}

TEST(ScoreListing, HighestAndLowest) {
  NewListing best = listed_row(2e6);
  best.trades_on = {{ListingExchange::Gate, {}, {}}, {ListingExchange::Mexc, {}, {}},
                    {ListingExchange::Bybit, {}, {}}, {ListingExchange::Okx, {}, {}}};
  best.binance_futures = best.binance_alpha = true;
  best.market_cap_usd = 2e8;
  best.holders = 50'000;
  best.spread_bps = 5;
  const Scoring top = score_listing(best, NOW);
  // Futures 2, Alpha 1, Bybit with OKX 2, Gate with MEXC 1, volume 2, cap 2, holders 1 and spread
  // 1 make 12. A new signal or weight changes this sum.
  EXPECT_EQ(top.score, 12);
  EXPECT_EQ(signal_texts(top.signals, true),
            (std::vector<std::string>{"Binance futures", "Binance Alpha", "on Bybit + OKX", "Gate + MEXC", "vol $2.0M",
                                      "mcap $200.0M", "50k holders", "tight spread 5.0 bps (0.050 %)"}));

  NewListing worst = listed_row(18'000);
  worst.market_cap_usd = 1'000;
  worst.change_24h_pct = -62;
  worst.spread_bps = 300;
  const Scoring bottom = score_listing(worst, NOW);
  // Four warnings at -1 each. Pumped and dumped exclude one another, so a row can't collect both.
  EXPECT_EQ(bottom.score, -4);
  EXPECT_EQ(signal_texts(bottom.signals, false),
            (std::vector<std::string>{"thin: $18k vol", "tiny mcap $1k", "dumped -62 %", "wide spread 300 bps (3.00 %)"}));
}

}  // namespace
}  // namespace tolvane_core::scanner
