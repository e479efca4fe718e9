/*
 * Checks how raw exchange replies become the scanner's lookup tables: base assets are cut from
 * pair names, unwanted pairs are dropped and ticker texts are parsed into optional numbers. The
 * helpers are first tested alone on small hand-written records. Then index_sources runs over a
 * full set of results on a scanner that already holds data, where a source that succeeded replaces
 * its table and a failed one leaves the table alone and is reported.
 */
#include "core/scanner/index.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/scanner/state.hpp"
#include "platform/log/log.hpp"

namespace tolvane_core::scanner {
namespace {

using platform::rt::Error;
using O = std::optional<std::string>;

TEST(ScannerIndex, StripQuoteAsset) {
  // One quote is cut from the end, so FDUSDUSDT gives FDUSD. A symbol that is nothing but a quote
  // has no base, and neither has one in lower case or with another quote such as BUSD.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"BTCUSDT", "BTC"}, {"ETHFDUSD", "ETH"}, {"XUSDC", "X"},     {"XFDUSD", "X"},
      {"USDT", {}},       {"FDUSD", {}},       {"BTCBUSD", {}},    {"FDUSDUSDT", "FDUSD"},
      {"ETHBTC", {}},     {"BTCEUR", {}},      {"btcusdt", {}},    {"", {}},
  };
  for (const auto& [symbol, base] : cases) EXPECT_EQ(strip_quote_asset(symbol), base) << symbol;
}

TEST(ScannerIndex, FuturesBaseAsset) {
  // A multiplier in front of the base is cut as well, and the longest match must win: taking 1000
  // off 1000000MOG would leave 000MOG. 100000 is no known multiplier, so 10000 goes and "0X"
  // remains. 1000USDT yields an empty base, which is not the same as the missing base of USDT.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"1000PEPEUSDT", "PEPE"},     {"1000000MOGUSDT", "MOG"}, {"10000SATSUSDT", "SATS"},
      {"1MBABYDOGEUSDT", "BABYDOGE"}, {"BTCUSDT", "BTC"},      {"1000USDT", ""},
      {"100000XUSDT", "0X"},        {"USDT", {}},              {"1000PEPEBTC", {}},
  };
  for (const auto& [symbol, base] : cases) EXPECT_EQ(futures_base_asset(symbol), base) << symbol;
}

std::vector<BinancePrice> prices(std::initializer_list<const char*> symbols) {
  std::vector<BinancePrice> out;
  for (const char* s : symbols) out.push_back({s});
  return out;
}

TEST(ScannerIndex, BinanceBaseSets) {
  EXPECT_TRUE(collect_spot_bases(prices({"ETHBTC", "BTCEUR", "USDT"})).empty());
  // BTC is quoted twice but appears once in the set, and ETHBTC adds nothing.
  EXPECT_EQ(collect_spot_bases(prices({"BTCUSDT", "BTCFDUSD", "XFDUSD", "ETHBTC", "SOLUSDC"})),
            (TextSet{"BTC", "X", "SOL"}));
  // The scaled and the plain PEPE contract fall together, and the empty base of 1000USDT goes into
  // the set too.
  EXPECT_EQ(collect_futures_bases(prices({"1000PEPEUSDT", "PEPEUSDT", "1000USDT", "BTCUSDT"})),
            (TextSet{"PEPE", "", "BTC"}));
}

TEST(ScannerIndex, AlphaTokensByUpperCaseSymbol) {
  // "abc" and "ABC" share one upper-case key, and the later token replaces the earlier one whole:
  // the "1" of the first is not carried over.
  auto map = index_alpha_tokens(AlphaList{{{"abc", "first", "1", O{}}, {"ABC", "second", O{}, "9"}, {"straße", "s", {}, {}}}});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("ABC"), (AlphaToken{"ABC", "second", O{}, "9"}));
  // Upper-casing follows Unicode, where ß becomes SS, so a byte-by-byte conversion would miss this
  // key. The token itself keeps its original spelling.
  EXPECT_EQ(map.at("STRASSE").symbol, "straße");
}

TEST(ScannerIndex, GatePairsAndCurrencies) {
  // The quote is compared with its exact case. The result is a list, so both A pairs stay, in
  // their order.
  auto pairs = keep_usdt_gate_pairs({{"A", "a", "USDT", 1}, {"B", "b", "BTC", 2}, {"C", "c", "usdt", 3}, {"A", "a", "USDT", 4}});
  EXPECT_EQ(pairs, (std::vector<GatePair>{{"A", "a", "USDT", 1}, {"A", "a", "USDT", 4}}));

  // Here the result is a map, so the second A replaces the first.
  auto currencies = index_gate_currencies({{"A", "1", {}, false, false}, {"B", {}, {"x"}, true, true}, {"A", "2", {}, true, false}});
  ASSERT_EQ(currencies.size(), 2u);
  EXPECT_EQ(currencies.at("A"), (GateCurrency{"A", "2", {}, true, false}));
}

TEST(ScannerIndex, MexcSymbolsThatTradeSpotAgainstUsdt) {
  auto symbol = [](std::string name, std::string status, std::string quote, bool spot) {
    return MexcSymbol{name, status, "X", quote, {}, spot, {}};
  };
  // A symbol must have status "1", quote USDT and spot trading allowed. B, C, D and E each break
  // one of these, while the repeated AUSDT is kept twice.
  auto kept = keep_usdt_mexc_symbols({symbol("AUSDT", "1", "USDT", true), symbol("BUSDT", "2", "USDT", true),
                                      symbol("CUSDC", "1", "USDC", true), symbol("DUSDT", "1", "USDT", false),
                                      symbol("EUSDT", "ENABLED", "USDT", true), symbol("AUSDT", "1", "USDT", true)});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].symbol, "AUSDT");
  EXPECT_EQ(kept[1].symbol, "AUSDT");
}

TEST(ScannerIndex, GateTickers) {
  // A name needs the exact ending "_USDT"; "_USDT" alone passes with an empty base, but ABCUSDT
  // has no underscore and is dropped. The later ABC record replaces the whole entry, so its empty
  // text leaves no value where the first had "2".
  auto map = index_gate_tickers({{"ABC_USDT", "100", "1", "2", "3"},
                                 {"ABC_usdt", "1", "1", "1", "1"},
                                 {"ABC_USDT", "200", "-3.5", "", "4"},
                                 {"_USDT", "5", {}, {}, {}},
                                 {"ABCUSDT", "5", {}, {}, {}}});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("ABC"), (TickerStats{200.0, -3.5, std::nullopt, 4.0}));
  EXPECT_EQ(map.at(""), (TickerStats{5.0, {}, {}, {}}));
}

TEST(ScannerIndex, MexcAndBybitChangesAreFractions) {
  // MEXC and Bybit send the change as a fraction, so it is multiplied by 100: 0.05 becomes 5.0 and
  // -0.25 becomes -25.0. Gate's figure above is taken as it is.
  auto mexc = index_mexc_tickers({{"NEWUSDT", "50000.5", "0.05", "0.0125", "0.0127"}, {"NEWUSDC", "1", "1", "1", "1"}});
  ASSERT_EQ(mexc.size(), 1u);
  EXPECT_EQ(mexc.at("NEW"), (TickerStats{50000.5, 5.0, 0.0125, 0.0127}));

  auto bybit = index_bybit_tickers({{"NEWUSDT", "81000.75", "-0.25", "0.0124", "0.0126"}});
  EXPECT_EQ(bybit.at("NEW"), (TickerStats{81000.75, -25.0, 0.0124, 0.0126}));
}

TEST(ScannerIndex, OkxChangeFromTheOpeningPrice) {
  // The change is worked out from the last and the opening price: (3 - 2) / 2 gives 50 percent for
  // A.
  auto map = index_okx_tickers({{"A-USDT", "1000", "3", "2", "2.99", "3.01"},
                                {"B-USDT", "10", "3", "0", "1", "2"},
                                {"C-USDT", "10", "3", "-2", "1", "2"},
                                {"D-USDT", "10", "3", {}, "1", "2"},
                                {"E-USDT", "10", "x", "2", "1", "2"},
                                {"F-USDC", "10", "3", "2", "1", "2"}});
  ASSERT_EQ(map.size(), 5u);
  EXPECT_EQ(map.at("A"), (TickerStats{1000.0, 50.0, 2.99, 3.01}));
  // An opening price that is zero, negative or absent, or a last price that can't be read, costs
  // only the change; the other figures stay.
  for (const char* base : {"B", "C", "D", "E"}) EXPECT_EQ(map.at(base), (TickerStats{10.0, {}, 1.0, 2.0})) << base;
}

TEST(ScannerIndex, FiguresThatAreNoFiniteDecimalAreAbsent) {
  // 1e400 doesn't fit a double and " 1" starts with a space, so both are absent, like NaN and inf.
  // Such a ticker still gets its entry, with empty stats.
  auto map = index_bybit_tickers(
      {{"AUSDT", "NaN", "inf", "1e400", " 1"}, {"BUSDT", "1,000", "", "n/a", "-0"}, {"CUSDT", "1e-3", ".5", "+2", "3."}});
  EXPECT_EQ(map.at("A"), (TickerStats{}));
  EXPECT_EQ(map.at("B").volume_usd, std::nullopt);
  // -0.0 equals 0.0, so this shows that "-0" is read as a number but not that the sign survives.
  EXPECT_EQ(map.at("B").ask, std::optional<double>(-0.0));
  EXPECT_EQ(map.at("C"), (TickerStats{0.001, 50.0, 2.0, 3.0}));
}

TEST(ScannerIndex, SourcesReplaceTheirFieldOrKeepItAndReportInTableOrder) {
  // Old data is put in three tables to tell the outcomes apart: spot gets a new list, the Gate
  // tickers fail, and OKX succeeds with an empty list.
  Scanner scanner;
  scanner.spot_bases = {"OLD"};
  scanner.gate_tickers = {{"KEPT", TickerStats{1.0, {}, {}, {}}}};
  scanner.okx_tickers = {{"GONE", TickerStats{}}};

  sources::SourceResults results;
  results.binance_spot = std::vector<BinancePrice>{{"NEWUSDT"}};
  results.binance_futures = std::vector<BinancePrice>{{"1000PEPEUSDT"}};
  results.binance_alpha = AlphaList{{{"abc", "Abc", {}, {}}}};
  results.gate_pairs = std::vector<GatePair>{{"A", "a", "USDT", 1}, {"B", "b", "BTC", 1}};
  results.gate_tickers = std::unexpected(Error("HTTP status server error (503 Service Unavailable) for url (u)"));
  results.gate_currencies = std::vector<GateCurrency>{{"A", {}, {}, false, false}};
  results.mexc_symbols = MexcInfo{{{"AUSDT", "1", "A", "USDT", {}, true, {}}, {"BUSDT", "2", "B", "USDT", {}, true, {}}}};
  // This error has a cause, which the expected texts below join to the message with a colon.
  results.mexc_tickers = std::unexpected(Error("error sending request for url (m)", {"operation timed out"}));
  results.bybit = BybitResp{{{{"AUSDT", "1", {}, {}, {}}}}};
  results.okx = OkxResp{{}};

  // The capture must exist before index_sources runs, or the warnings would not be recorded.
  platform::log::Capture capture;
  auto failures = index_sources(scanner, std::move(results));

  EXPECT_EQ(failures, (std::vector<std::string>{
                          "Gate tickers: HTTP status server error (503 Service Unavailable) for url (u)",
                          "MEXC tickers: error sending request for url (m): operation timed out"}));
  EXPECT_TRUE(capture.contains(platform::log::Level::Warn,
                               "scanner: MEXC tickers failed: error sending request for url (m): operation timed out"));
  EXPECT_EQ(capture.records().at(0).target, "tolvane_core::scanner::sources");
  // OLD is gone: a new list replaces the old set and isn't added to it.
  EXPECT_EQ(scanner.spot_bases, (TextSet{"NEW"}));
  EXPECT_EQ(scanner.futures_bases, (TextSet{"PEPE"}));
  EXPECT_TRUE(scanner.alpha_tokens.contains("ABC"));
  EXPECT_EQ(scanner.gate_pairs.size(), 1u);
  EXPECT_EQ(scanner.gate_tickers.size(), 1u);
  EXPECT_TRUE(scanner.gate_tickers.contains("KEPT"));
  EXPECT_TRUE(scanner.gate_currencies.contains("A"));
  ASSERT_EQ(scanner.mexc_symbols.size(), 1u);
  EXPECT_EQ(scanner.mexc_symbols[0].symbol, "AUSDT");
  // MEXC tickers failed too, but nothing was stored before, so there is nothing to keep.
  EXPECT_TRUE(scanner.mexc_tickers.empty());
  EXPECT_EQ(scanner.bybit_tickers.at("A").volume_usd, std::optional<double>(1.0));
  EXPECT_TRUE(scanner.okx_tickers.empty());  // an empty success replaces, it does not merge
}

TEST(ScannerIndex, NoteSourceFailureIgnoresSuccess) {
  std::vector<std::string> failures;
  platform::log::Capture capture;
  // No error text means that the source succeeded, so neither the list nor the log gets an entry.
  sources::note_source_failure(failures, "OKX", std::nullopt);
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace tolvane_core::scanner
