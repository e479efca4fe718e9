// The scanner's Binance sources answer with the ticker price list: about
// 3,000 symbols, each a symbol and a price. Decoding it strictly and building
// the base set must stay a small part of a scan.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "bench/check.hpp"
#include "core/scanner/index.hpp"
#include "core/scanner/records.hpp"

namespace {

using tolvane_core::scanner::BinancePrice;
using tolvane_core::scanner::collect_spot_bases;
using tolvane_core::scanner::decode_reply;

constexpr std::size_t SYMBOLS = 3000;
const char* const QUOTES[] = {"USDT", "FDUSD", "USDC", "BTC", "TRY", "EUR"};
// Half the quote assets are ones the scanner keeps, each base once.
constexpr std::size_t KEPT_BASES = SYMBOLS / 2;

std::string binance_price_list() {
  std::string body = "[";
  for (std::size_t i = 0; i < SYMBOLS; ++i) {
    if (i > 0) body += ",";
    body += fmt::format(R"({{"symbol":"TOKEN{}{}","price":"{:.8f}"}})", i, QUOTES[i % std::size(QUOTES)],
                        0.001 * static_cast<double>(i + 1));
  }
  return body + "]";
}

void BM_DecodeAndIndexBinancePrices(benchmark::State& state) {
  const std::string body = binance_price_list();
  std::size_t bases = 0;
  for (auto _ : state) {
    auto prices = decode_reply<std::vector<BinancePrice>>(body);
    if (!prices) bench::fail(state, prices.error().full());
    auto set = collect_spot_bases(std::move(*prices));
    bases = set.size();
    benchmark::DoNotOptimize(set);
  }
  bench::check(state, bases == KEPT_BASES, fmt::format("{} bases, {} expected", bases, KEPT_BASES));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_kB"] = static_cast<double>(body.size()) / 1e3;
  state.counters["bases"] = static_cast<double>(bases);
}
BENCHMARK(BM_DecodeAndIndexBinancePrices)->Unit(benchmark::kMicrosecond);

}  // namespace
