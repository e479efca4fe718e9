// The market actor's two hot paths: every quote of every venue goes through
// one asset's engine, and every 50 ms one snapshot is assembled over all
// followed assets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/check.hpp"
#include "core/engine.hpp"
#include "core/model.hpp"
#include "platform/log/log.hpp"

namespace {

using namespace std::chrono_literals;
using tolvane_core::engine::AssetEngine;
using tolvane_core::engine::EngineSettings;
using tolvane_core::engine::EventKind;
using tolvane_core::engine::Instant;
using tolvane_core::feeds::ALL_VENUES;
using tolvane_core::feeds::FeedEvent;
using tolvane_core::feeds::FeedStatus;
using tolvane_core::feeds::QuoteEvent;
using tolvane_core::feeds::StatusEvent;
using tolvane_core::feeds::VENUE_COUNT;

const Instant T0 = Instant{} + 1h;

// The engine's own cost, not the terminal's: its info lines (one per edge
// event) are filtered out unless TOLVANE_LOG asks for them.
const bool quiet_log = [] {
  platform::log::init({.default_filter = "warn", .to_stderr = true});
  return true;
}();

// A repeatable price path: a slow common drift plus per-quote noise of up to
// 4 bps, so that most quotes make or approach a 3 bps move and moves pair
// across venues; now and then one venue dislocates by 30 bps for a few quotes,
// which opens and closes edges past the 20 bps of fees.
struct PricePath {
  std::vector<double> mids;
  static constexpr std::size_t LENGTH = 1 << 14;

  PricePath() {
    mids.reserve(LENGTH);
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (std::size_t k = 0; k < LENGTH; ++k) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      const double noise = (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) * 8e-4;
      const double drift = std::sin(static_cast<double>(k) / 500.0) * 50e-4;
      const double dislocation = (k % 1024 < 24 && k % VENUE_COUNT == 2) ? 30e-4 : 0.0;
      mids.push_back(150.0 * (1.0 + drift + noise + dislocation));
    }
  }
};

void connect_all(AssetEngine& engine, Instant at) {
  for (auto venue : ALL_VENUES) engine.on_feed_event(StatusEvent{.status = FeedStatus::Connected, .venue = venue}, at);
}

// Quote k of the path: venues in turn, 1 ms apart, a 1 bp spread.
void feed(AssetEngine& engine, FeedEvent& event, const PricePath& path, std::uint64_t k) {
  auto& quote = std::get<QuoteEvent>(event).quote;
  const double mid = path.mids[k % PricePath::LENGTH];
  quote.venue = ALL_VENUES[k % VENUE_COUNT];
  quote.received = T0 + std::chrono::milliseconds(k);
  quote.bid = mid * (1.0 - 0.5e-4);
  quote.ask = mid * (1.0 + 0.5e-4);
  quote.network_ms = static_cast<double>(k % 97);
  engine.on_feed_event(event);
}

FeedEvent quote_event() {
  return QuoteEvent{.quote = {}, .symbol = tolvane_core::feeds::make_symbol("SOL")};
}

void BM_QuoteIntake(benchmark::State& state) {
  const PricePath path;
  AssetEngine engine(EngineSettings::start_up(6s));
  connect_all(engine, T0);
  FeedEvent event = quote_event();
  std::uint64_t k = 0;
  for (auto _ : state) feed(engine, event, path, k++);
  // The last quote fed must be the one its venue's row shows.
  const auto& last = std::get<QuoteEvent>(event).quote;
  const auto detail = engine.detail(last.received);
  const auto& row = detail.venues.at(tolvane_core::feeds::index(last.venue));
  bench::check(state, row.bid == last.bid && row.ask == last.ask, "the engine does not show the last quote");
  // The path makes a move within its first thousand quotes.
  bench::check(state, k < 1000 || detail.moves_measured > 0, "no move was measured");
  state.SetItemsProcessed(state.iterations());
  state.counters["moves_measured"] = static_cast<double>(detail.moves_measured);
}
BENCHMARK(BM_QuoteIntake);

// 50 followed assets, each with six fresh venues, a full event log and the
// delay cells 20,000 quotes of the price path fill (about 300 of the 750
// samples the 15 cells hold; moves_measured shows how many); the selected one
// pays for the detail.
void BM_Snapshot50(benchmark::State& state) {
  const PricePath path;
  std::vector<tolvane_core::model::AssetEntry> assets;
  assets.reserve(50);
  std::uint64_t last_quote = 0;
  for (int a = 0; a < 50; ++a) {
    const std::string symbol = "TOK" + std::to_string(a);
    assets.push_back(tolvane_core::model::AssetEntry{
        .engine = AssetEngine(EngineSettings::start_up(6s)),
        .gate = std::nullopt,
        .asset = {.symbol = symbol, .jupiter = std::nullopt},
        .symbol = tolvane_core::feeds::make_symbol(symbol)});
    auto& engine = assets.back().engine;
    connect_all(engine, T0);
    FeedEvent event = quote_event();
    for (std::uint64_t k = 0; k < 20'000; ++k) feed(engine, event, path, k + static_cast<std::uint64_t>(a) * 7);
    for (int e = 0; e < 200; ++e) engine.push_event(EventKind::Listing, "TOK: pair trading (was: coin added, deposits open)");
    last_quote = 20'000;
  }
  const Instant now = T0 + std::chrono::milliseconds(last_quote) + 1ms;
  const std::string selected = "TOK17";
  std::size_t routes = 0;
  for (auto _ : state) {
    auto snapshot = tolvane_core::model::assemble_snapshot(assets, selected, std::nullopt, std::nullopt, now);
    routes = snapshot.detail.routes.size();
    benchmark::DoNotOptimize(snapshot);
  }
  const auto detail = assets[17].engine.detail(now);
  bench::check(state, routes == tolvane_core::engine::MAX_ROUTES, fmt::format("{} routes in the detail", routes));
  bench::check(state, detail.moves_measured > 0 && detail.events.size() == tolvane_core::engine::MAX_EVENTS,
               "the selected asset measured no move or lacks events");
  state.counters["detail_routes"] = static_cast<double>(routes);
  state.counters["moves_measured"] = static_cast<double>(detail.moves_measured);
}
BENCHMARK(BM_Snapshot50)->Unit(benchmark::kMicrosecond);

}  // namespace
