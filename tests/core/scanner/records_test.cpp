/*
 * Checks how exchange replies become typed records. Saved replies are read by fixture and decoded
 * through the generic decode_reply, while candles go through parse_klines. StrictBodies then runs
 * short hand-written bodies through the same generic reader and compares the whole error text,
 * which fixes what is required, what may be absent and what may be null.
 */
#include "core/scanner/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/fs/fs.hpp"

namespace tolvane_core::scanner {
namespace {

using platform::rt::Result;

// TOLVANE_SOURCE_DIR has to be a string literal, since it is joined to the next literal at compile
// time. A file that can't be read marks the test as failed but doesn't stop it; the empty text
// returned then goes to the decoder.
std::string fixture(std::string_view name) {
  auto text = platform::fs::read_file(std::string(TOLVANE_SOURCE_DIR "/tests/core/scanner/fixtures/") + std::string(name));
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// A decoding failure is recorded with its error text and yields a default-constructed T. Callers
// therefore assert the size before indexing, or an empty list would be read out of bounds.
template <class T>
T decoded(std::string_view name) {
  auto r = decode_reply<T>(fixture(name));
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().full());
  return r.value_or(T{});
}

// Spot and futures replies decode into the same record. Keys without a field in the record are
// skipped.
TEST(ScannerRecords, BinancePriceListsKeepOnlyTheSymbol) {
  auto spot = decoded<std::vector<BinancePrice>>("binance_ticker_price.json");
  ASSERT_EQ(spot.size(), 6u);
  EXPECT_EQ(spot[0].symbol, "ETHBTC");
  EXPECT_EQ(spot[3].symbol, "XUSDC");
  auto futures = decoded<std::vector<BinancePrice>>("binance_futures_ticker_price.json");
  ASSERT_EQ(futures.size(), 3u);
  EXPECT_EQ(futures[1].symbol, "1000PEPEUSDT");
}

TEST(ScannerRecords, AlphaListKeepsFiguresAsText) {
  auto list = decoded<AlphaList>("binance_alpha_token_list.json");
  ASSERT_EQ(list.data.size(), 2u);
  // Figures stay as the text that was sent, and the symbol keeps its lower case; neither is
  // converted while decoding.
  EXPECT_EQ(list.data[0], (AlphaToken{"abc", "Abc Token", "1234567.8", "2345"}));
  // Missing figures become nullopt rather than an empty text or zero.
  EXPECT_EQ(list.data[1], (AlphaToken{"ZED", "Zed", std::nullopt, std::nullopt}));
}

TEST(ScannerRecords, GateReplies) {
  auto pairs = decoded<std::vector<GatePair>>("gate_currency_pairs.json");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[1], (GatePair{"10SET", "Tenset", "USDT", 1622433600}));
  // A negative start time is accepted at this stage, as any signed 64-bit integer is.
  EXPECT_EQ(pairs[2].buy_start, -5);

  auto tickers = decoded<std::vector<GateTicker>>("gate_tickers.json");
  ASSERT_EQ(tickers.size(), 3u);
  EXPECT_EQ(tickers[0], (GateTicker{"ETH_USDT", "17415000.25", "-3.5", "3401.1", "3401.3"}));
  // An empty text and an absent one stay distinct: this bid is "" while the next ticker's volume
  // is nullopt. Code that uses the figures has to cope with both.
  EXPECT_EQ(tickers[1].highest_bid, std::optional<std::string>(""));
  EXPECT_EQ(tickers[2].quote_volume, std::nullopt);

  auto currencies = decoded<std::vector<GateCurrency>>("gate_currencies.json");
  ASSERT_EQ(currencies.size(), 2u);
  // With no category the list is empty, not absent, and both flags are false.
  EXPECT_EQ(currencies[0], (GateCurrency{"ETH", std::nullopt, {}, false, false}));
  EXPECT_EQ(currencies[1], (GateCurrency{"NEW", "2500000", {"Meme"}, true, false}));
}

TEST(ScannerRecords, MexcReplies) {
  auto info = decoded<MexcInfo>("mexc_exchange_info.json");
  ASSERT_EQ(info.symbols.size(), 3u);
  // A symbol that isn't open for spot trading still decodes; leaving it out is not the decoder's
  // job. The status is plain text, so "ENABLED" and "1" both pass.
  EXPECT_EQ(info.symbols[0], (MexcSymbol{"TOMO3LUSDT", "ENABLED", "TOMO3L", "USDT", std::nullopt, false, std::nullopt}));
  EXPECT_EQ(info.symbols[1], (MexcSymbol{"NEWUSDT", "1", "NEW", "USDT", "New Token", true, std::nullopt}));
  // The plates keep the order and capitals they were sent with. The capitals matter, because the
  // dating code compares "Tokenized Stocks" exactly.
  EXPECT_EQ(info.symbols[2].conceptPlates, (std::vector<std::string>{"Tokenized Stocks", "RWA"}));

  auto tickers = decoded<std::vector<MexcTicker>>("mexc_ticker_24hr.json");
  ASSERT_EQ(tickers.size(), 2u);
  EXPECT_EQ(tickers[0], (MexcTicker{"NEWUSDT", "50000.5", "0.05", "0.0125", "0.0127"}));
}

TEST(ScannerRecords, BybitAndOkxReplies) {
  auto bybit = decoded<BybitResp>("bybit_tickers_spot.json");
  ASSERT_EQ(bybit.result.list.size(), 1u);
  EXPECT_EQ(bybit.result.list[0], (BybitTicker{"NEWUSDT", "81000.75", "-0.25", "0.0124", "0.0126"}));

  auto okx = decoded<OkxResp>("okx_tickers_spot.json");
  ASSERT_EQ(okx.data.size(), 2u);
  EXPECT_EQ(okx.data[0], (OkxTicker{"NEW-USDT", "120000", "3", "2", "2.99", "3.01"}));
  // An opening price of zero comes through as the text "0" and is not treated as missing, so
  // anything that divides by it must check first.
  EXPECT_EQ(okx.data[1].open24h, std::optional<std::string>("0"));
}

TEST(ScannerRecords, CandlesKeepTheirFirstValue) {
  auto candles = parse_klines(fixture("mexc_klines.json"));
  ASSERT_TRUE(candles.has_value()) << candles.error().full();
  ASSERT_EQ(candles->size(), 2u);
  EXPECT_EQ((*candles)[0], (KlineOpen{1733011200000, false}));

  // A candle whose first value can't be used doesn't fail the reply; its open time is just
  // nullopt. The flag is true only for the empty candle []. A quoted number, a fraction and
  // 18446744073709551615, which is beyond a signed 64-bit integer, leave it false.
  auto odd = parse_klines(R"([[], ["1733011200000"], [1.5], [18446744073709551615]])");
  ASSERT_TRUE(odd.has_value()) << odd.error().full();
  EXPECT_EQ((*odd)[0], (KlineOpen{std::nullopt, true}));
  EXPECT_EQ((*odd)[1], (KlineOpen{std::nullopt, false}));
  EXPECT_EQ((*odd)[2], (KlineOpen{std::nullopt, false}));
  EXPECT_EQ((*odd)[3], (KlineOpen{std::nullopt, false}));

  // An element that isn't an array at all does fail the whole reply, and the error names its
  // index. An object in place of the outer list fails without an index.
  EXPECT_EQ(parse_klines("[1]").error().full(), "[0]: expected a sequence, found an integer");
  EXPECT_EQ(parse_klines("{}").error().full(), "expected a sequence, found an object");
}

// Every source decodes with one generic reader; this runs a body through the
// reader of the named reply and gives its error text, or "" when it decodes.
using Decoder = std::function<Result<void>(std::string_view)>;

// Discards the decoded value so that readers of different record types fit in one table. The error
// is passed on unchanged, with the path to the bad value still in front.
template <class T>
Decoder as() {
  return [](std::string_view body) -> Result<void> {
    auto r = decode_reply<T>(body);
    if (!r) return std::unexpected(r.error());
    return {};
  };
}

// The body is a std::string because some bodies are built at run time or read from a fixture, not
// written as literals.
struct BodyCase {
  const char* what;
  Decoder decode;
  std::string body;
  std::string error;  // "" = decodes
};

// Fields fall into three groups. Required ones, such as Alpha's name, refuse both null and
// absence. Optional texts, such as a bid or the holders, accept both. Flags and Gate's category
// may be absent but not null.
TEST(ScannerRecords, StrictBodies) {
  using Prices = std::vector<BinancePrice>;
  // Error texts give the path from the outside in, so "result": "list": means the list inside
  // result. A reply's own error code isn't looked at: OKX code 50011 with an empty data list
  // decodes. At 127 brackets the depth check passes and the first element fails as an array where
  // a struct belongs; at 129 the depth limit of 128 is reported instead.
  const BodyCase cases[] = {
      {"OKX data empty, whatever its code", as<OkxResp>(), R"({"code":"50011","msg":"busy","data":[]})", ""},
      {"Bybit without result", as<BybitResp>(), R"({"retCode":10001,"retMsg":"bad"})", R"(missing key "result")"},
      {"Bybit result without list", as<BybitResp>(), R"({"result":{}})", R"("result": missing key "list")"},
      {"Bybit list of objects expected", as<BybitResp>(), R"({"result":{"list":{}}})",
       R"("result": "list": expected a sequence, found an object)"},
      {"[] where OKX's object belongs", as<OkxResp>(), "[]", "expected struct OkxResp, found an array"},
      {"[] where Bybit's object belongs", as<BybitResp>(), "[]", "expected struct BybitResp, found an array"},
      {"[] where MEXC's object belongs", as<MexcInfo>(), "[]", "expected struct MexcInfo, found an array"},
      {"[] where Alpha's object belongs", as<AlphaList>(), "[]", "expected struct AlphaList, found an array"},
      {"an object where a list belongs", as<Prices>(), R"({"code":-1121})", "expected a sequence, found an object"},
      {"an element of the wrong kind", as<Prices>(), R"([{"symbol":"A"},7])",
       "[1]: expected struct BinancePrice, found an integer"},
      {"an empty Binance list", as<Prices>(), "[]", ""},
      {"the symbol unquoted", as<Prices>(), R"([{"symbol":7}])", R"([0]: "symbol": expected a string, found an integer)"},
      {"a key twice", as<Prices>(), R"([{"symbol":"A","price":"1","symbol":"B"}])", R"([0]: duplicate key "symbol")"},
      {"keys differing in case only are others", as<Prices>(), R"([{"Symbol":7,"symbol":"A"}])", ""},
      {"white space after the value", as<Prices>(), "[] \t\r\n ", ""},
      {"text after the value", as<Prices>(), "[] x", "invalid JSON: the structure is broken or text follows the value"},
      {"an empty bid text", as<std::vector<GateTicker>>(), R"([{"currency_pair":"A_USDT","highest_bid":""}])", ""},
      {"a bare number bid", as<std::vector<GateTicker>>(), R"([{"currency_pair":"A_USDT","highest_bid":1.5}])",
       R"([0]: "highest_bid": expected a string, found a number with a fraction or exponent)"},
      {"a true bid", as<std::vector<GateTicker>>(), R"([{"currency_pair":"A_USDT","highest_bid":true}])",
       R"([0]: "highest_bid": expected a string, found a boolean)"},
      {"a null bid", as<std::vector<GateTicker>>(), R"([{"currency_pair":"A_USDT","highest_bid":null}])", ""},
      {"a MEXC symbol without spot flag", as<MexcInfo>(),
       R"({"symbols":[{"symbol":"AUSDT","status":"1","baseAsset":"A","quoteAsset":"USDT"}]})", ""},
      {"a MEXC spot flag null", as<MexcInfo>(),
       R"({"symbols":[{"symbol":"AUSDT","status":"1","baseAsset":"A","quoteAsset":"USDT","isSpotTradingAllowed":null}]})",
       R"("symbols": [0]: "isSpotTradingAllowed": expected a boolean, found null)"},
      {"concept plates not texts", as<MexcInfo>(),
       R"({"symbols":[{"symbol":"AUSDT","status":"1","baseAsset":"A","quoteAsset":"USDT","conceptPlates":[1]}]})",
       R"("symbols": [0]: "conceptPlates": [0]: expected a string, found an integer)"},
      {"a Gate currency without category", as<std::vector<GateCurrency>>(), R"([{"currency":"A"}])", ""},
      {"a Gate category null", as<std::vector<GateCurrency>>(), R"([{"currency":"A","category":null}])",
       R"([0]: "category": expected a sequence, found null)"},
      {"a Gate deposit flag null", as<std::vector<GateCurrency>>(), R"([{"currency":"A","deposit_disabled":null}])",
       R"([0]: "deposit_disabled": expected a boolean, found null)"},
      {"Alpha holders null", as<AlphaList>(), R"({"data":[{"symbol":"A","name":"A","holders":null}]})", ""},
      {"Alpha name null", as<AlphaList>(), R"({"data":[{"symbol":"A","name":null}]})",
       R"("data": [0]: "name": expected a string, found null)"},
      {"Alpha name absent", as<AlphaList>(), R"({"data":[{"symbol":"A"}]})", R"("data": [0]: missing key "name")"},
      {"a quoted buying start", as<std::vector<GatePair>>(),
       R"([{"base":"A","base_name":"A","quote":"USDT","buy_start":"1700000000"}])",
       R"([0]: "buy_start": expected an integer from -9223372036854775808 to 9223372036854775807, found a string)"},
      {"a fractional buying start", as<std::vector<GatePair>>(),
       R"([{"base":"A","base_name":"A","quote":"USDT","buy_start":1.5}])",
       R"([0]: "buy_start": expected an integer from -9223372036854775808 to 9223372036854775807, found a number with a fraction or exponent)"},
      {"a negative buying start", as<std::vector<GatePair>>(),
       R"([{"base":"A","base_name":"A","quote":"USDT","buy_start":-1}])", ""},
      {"one bad element fails the list", as<std::vector<GatePair>>(),
       R"([{"base":"A","base_name":"A","quote":"USDT","buy_start":1},{"base":"B","quote":"USDT","buy_start":1}])",
       R"([1]: missing key "base_name")"},
      {"a Gate pair without its name", as<std::vector<GatePair>>(), fixture("gate_currency_pairs_without_base_name.json"),
       R"([0]: missing key "base_name")"},
      {"nesting at the limit", as<Prices>(), std::string(127, '[') + std::string(127, ']'),
       "[0]: expected struct BinancePrice, found an array"},
      {"nesting beyond the limit", as<Prices>(), std::string(129, '[') + "1" + std::string(129, ']'),
       "invalid JSON: arrays and objects nested deeper than 128 levels"},
  };
  for (const BodyCase& c : cases) {
    auto r = c.decode(c.body);
    // Success is mapped to an empty string, so one comparison covers bodies that must decode and
    // bodies that must fail with an exact message.
    EXPECT_EQ(r ? std::string() : r.error().full(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace tolvane_core::scanner
