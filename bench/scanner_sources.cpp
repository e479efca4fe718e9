// The scanner's heaviest source: Binance answers with its whole symbol list,
// about 3,000 symbols and megabytes of keys the scanner skips. Decoding it
// strictly and building the base set must stay a small part of a scan.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "core/scanner/index.hpp"
#include "core/scanner/records.hpp"

namespace {

using tolvane_core::scanner::BinancePrice;
using tolvane_core::scanner::collect_spot_bases;
using tolvane_core::scanner::decode_reply;

constexpr std::size_t SYMBOLS = 3000;

// Every element carries what a full symbol record does (precisions, order
// types, permissions, filters), so the reader has to scan over it all.
std::string binance_symbol_list() {
  const char* quotes[] = {"USDT", "FDUSD", "USDC", "BTC", "TRY", "EUR"};
  std::string body = "[";
  for (std::size_t i = 0; i < SYMBOLS; ++i) {
    const std::string base = "TOKEN" + std::to_string(i);
    const std::string symbol = base + quotes[i % std::size(quotes)];
    if (i > 0) body += ",";
    body += R"({"symbol":")" + symbol + R"(","price":")" + std::to_string(0.001 * (i + 1)) +
            R"(","status":"TRADING","baseAsset":")" + base +
            R"(","baseAssetPrecision":8,"quoteAsset":"USDT","quotePrecision":8,"quoteAssetPrecision":8,)"
            R"("orderTypes":["LIMIT","LIMIT_MAKER","MARKET","STOP_LOSS","STOP_LOSS_LIMIT","TAKE_PROFIT",)"
            R"("TAKE_PROFIT_LIMIT"],"icebergAllowed":true,"ocoAllowed":true,"otoAllowed":true,)"
            R"("quoteOrderQtyMarketAllowed":true,"allowTrailingStop":true,"cancelReplaceAllowed":true,)"
            R"("isSpotTradingAllowed":true,"isMarginTradingAllowed":false,"filters":[)"
            R"({"filterType":"PRICE_FILTER","minPrice":"0.00000100","maxPrice":"922327.00000000","tickSize":"0.00000100"},)"
            R"({"filterType":"LOT_SIZE","minQty":"0.00100000","maxQty":"100000.00000000","stepSize":"0.00100000"},)"
            R"({"filterType":"ICEBERG_PARTS","limit":10},)"
            R"({"filterType":"MARKET_LOT_SIZE","minQty":"0.00000000","maxQty":"2486.15451388","stepSize":"0.00000000"},)"
            R"({"filterType":"TRAILING_DELTA","minTrailingAboveDelta":10,"maxTrailingAboveDelta":2000,)"
            R"("minTrailingBelowDelta":10,"maxTrailingBelowDelta":2000},)"
            R"({"filterType":"PERCENT_PRICE_BY_SIDE","bidMultiplierUp":"5","bidMultiplierDown":"0.2",)"
            R"("askMultiplierUp":"5","askMultiplierDown":"0.2","avgPriceMins":5},)"
            R"({"filterType":"NOTIONAL","minNotional":"5.00000000","applyMinToMarket":true,)"
            R"("maxNotional":"9000000.00000000","applyMaxToMarket":false,"avgPriceMins":5},)"
            R"({"filterType":"MAX_NUM_ORDERS","maxNumOrders":200},{"filterType":"MAX_NUM_ALGO_ORDERS","maxNumAlgoOrders":5}],)"
            R"("permissions":[],"permissionSets":[["SPOT","MARGIN","TRD_GRP_004","TRD_GRP_005","TRD_GRP_006",)"
            R"("TRD_GRP_008","TRD_GRP_009","TRD_GRP_010","TRD_GRP_011","TRD_GRP_012","TRD_GRP_013","TRD_GRP_014",)"
            R"("TRD_GRP_015","TRD_GRP_016","TRD_GRP_017","TRD_GRP_018","TRD_GRP_019","TRD_GRP_020","TRD_GRP_021"]],)"
            R"("defaultSelfTradePreventionMode":"EXPIRE_MAKER","allowedSelfTradePreventionModes":)"
            R"(["EXPIRE_TAKER","EXPIRE_MAKER","EXPIRE_BOTH"]})";
  }
  return body + "]";
}

void BM_DecodeAndIndexBinanceSymbols(benchmark::State& state) {
  const std::string body = binance_symbol_list();
  std::size_t bases = 0;
  for (auto _ : state) {
    auto prices = decode_reply<std::vector<BinancePrice>>(body);
    if (!prices) {
      state.SkipWithError(prices.error().full().c_str());
      return;
    }
    auto set = collect_spot_bases(std::move(*prices));
    bases = set.size();
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["bases"] = static_cast<double>(bases);
}
BENCHMARK(BM_DecodeAndIndexBinanceSymbols)->Unit(benchmark::kMillisecond);

}  // namespace
