// One rebuild of the new-listings rows, as the scanner runs it after every
// scan and every 60 s, over source indexes the size of the real exchanges:
// about 2,000 USDT pairs on each of Binance, Gate and MEXC and 600 on Bybit
// and OKX.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/check.hpp"
#include "core/scanner/candidates.hpp"
#include "core/scanner/state.hpp"
#include "platform/log/log.hpp"

namespace {

using namespace tolvane_core::scanner;

constexpr std::int64_t NOW = 1'800'000'000;
constexpr std::int64_t DAY = 86'400;

// The rebuild's cost, not the terminal's: event lines are filtered out unless
// TOLVANE_LOG asks for them.
const bool quiet_log = [] {
  platform::log::init({.default_filter = "warn", .to_stderr = true});
  return true;
}();

std::string base(int i) { return fmt::format("TK{}", i); }

TickerStats ticker(int i) {
  const double mid = 0.5 + (i % 97) * 0.01;
  const double half_spread = mid * (0.0002 + (i % 13) * 0.0003);
  return TickerStats{1'000.0 * (i % 500 + 1), (i % 41) - 20.0, mid - half_spread, mid + half_spread};
}

// Gate lists TK1000..TK2999, MEXC TK2000..TK3999 (half of it shared with
// Gate), Binance spot TK0..TK1999 and a tenth of the rest's bases; Bybit and
// OKX 600 each across the Gate and MEXC range. `recent_every`: one token in
// that many is inside the listing window, the others are old.
struct Fixture {
  explicit Fixture(int recent_every) {
    for (int i = 0; i < 2'000; ++i) spot_bases.insert(base(i));
    for (int i = 2'005; i < 4'000; i += 10) spot_bases.insert(base(i));
    for (int i = 1'000; i < 4'000; i += 7) futures_bases.insert(base(i));
    for (int i = 1'000; i < 4'000; i += 9) {
      alpha_tokens[base(i)] = AlphaToken{base(i), "Alpha " + base(i), std::to_string(1e6 * (i % 300)),
                                         std::to_string(i * 13)};
    }
    const auto listed_at = [&](int i) { return i % recent_every == 0 ? NOW - (i % 29) * DAY : NOW - 400 * DAY; };
    for (int i = 1'000; i < 3'000; ++i) {
      gate_pairs.push_back(GatePair{base(i), "Gate " + base(i), "USDT", listed_at(i)});
      gate_tickers[base(i)] = ticker(i);
      GateCurrency currency{base(i), std::to_string(5e5 * (i % 50)), {}, i % 17 == 0, i % 19 == 0};
      if (i % 31 == 0) currency.category = {"meme"};
      gate_currencies[base(i)] = std::move(currency);
    }
    for (int i = 2'000; i < 4'000; ++i) {
      MexcSymbol symbol{base(i) + "USDT", "1", base(i), "USDT", "Mexc " + base(i), true, {}};
      if (i % 53 == 0) symbol.conceptPlates = std::vector<std::string>{"Tokenized Stocks"};
      mexc_dates[symbol.symbol] = i % recent_every == 0 ? std::optional<std::int64_t>(listed_at(i) + 3'600)
                                                        : std::optional<std::int64_t>();
      mexc_symbols.push_back(std::move(symbol));
      mexc_tickers[base(i)] = ticker(i + 1);
    }
    for (int i = 1'500; i < 2'700; i += 2) bybit_tickers[base(i)] = ticker(i + 2);
    for (int i = 2'300; i < 3'500; i += 2) okx_tickers[base(i)] = ticker(i + 3);
  }

  ListingSources view() const {
    return {spot_bases,      futures_bases, alpha_tokens, gate_pairs,    gate_tickers,
            gate_currencies, mexc_symbols,  mexc_tickers, bybit_tickers, okx_tickers};
  }

  TextSet spot_bases;
  TextSet futures_bases;
  TextMap<AlphaToken> alpha_tokens;
  std::vector<GatePair> gate_pairs;
  TextMap<TickerStats> gate_tickers;
  TextMap<GateCurrency> gate_currencies;
  std::vector<MexcSymbol> mexc_symbols;
  TextMap<TickerStats> mexc_tickers;
  TextMap<TickerStats> bybit_tickers;
  TextMap<TickerStats> okx_tickers;
  MexcDates mexc_dates;
};

// The rows alone: candidates, every row's figures, edge and signals, sort.
void BM_BuildListings(benchmark::State& state) {
  const Fixture fixture(static_cast<int>(state.range(0)));
  const ListingSources sources = fixture.view();
  const std::size_t expected = build_listings(sources, fixture.mexc_dates, NOW).size();
  bench::check(state, expected > 0, "the fixture yields no new listings");
  std::size_t rows = 0;
  for (auto _ : state) {
    std::vector<NewListing> built = build_listings(sources, fixture.mexc_dates, NOW);
    rows = built.size();
    benchmark::DoNotOptimize(built);
  }
  bench::check(state, rows == expected, fmt::format("{} rows built, {} expected", rows, expected));
  state.counters["rows"] = static_cast<double>(rows);
}
// A tenth of the tokens new (about what the exchanges show), and the worst
// case where every one is.
BENCHMARK(BM_BuildListings)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

// The whole 60-second refresh: the rows, the copies kept and published.
void BM_Refresh(benchmark::State& state) {
  const Fixture fixture(static_cast<int>(state.range(0)));
  Scanner scanner;
  scanner.spot_bases = fixture.spot_bases;
  scanner.futures_bases = fixture.futures_bases;
  scanner.alpha_tokens = fixture.alpha_tokens;
  scanner.gate_pairs = fixture.gate_pairs;
  scanner.gate_tickers = fixture.gate_tickers;
  scanner.gate_currencies = fixture.gate_currencies;
  scanner.mexc_symbols = fixture.mexc_symbols;
  scanner.mexc_tickers = fixture.mexc_tickers;
  scanner.bybit_tickers = fixture.bybit_tickers;
  scanner.okx_tickers = fixture.okx_tickers;
  scanner.mexc_dates = fixture.mexc_dates;
  auto [tx, rx] = platform::rt::watch_channel(ScanSnapshot{});
  scanner.scan_tx = std::move(tx);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(NOW));
  scanner.apply_scan(true, now);
  const std::size_t expected =
      build_listings(fixture.view(), fixture.mexc_dates, NOW).size();
  for (auto _ : state) scanner.apply_scan(false, now);
  const std::size_t rows = rx.get().rows.size();
  bench::check(state, expected > 0 && rows == expected, fmt::format("{} rows published, {} expected", rows, expected));
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Refresh)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
