// One tick of the window when one venue's quote changed: the copy of the
// market snapshot into App's cell (ui_sync_task's tick: a copy out of the
// channel and the comparison by value), then the re-render of App and the
// diff of the whole market view — 50 followed assets in the sidebar, six
// venue cards, 30 routes, lead/lag with 30 pairs and 200 events — down to the
// few edits of the one card, its watchlist row and the routes.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "core/engine.hpp"
#include "core/model.hpp"
#include "platform/rt/channel.hpp"
#include "platform/rt/watch.hpp"
#include "platform/ui/edits.hpp"
#include "platform/ui/element.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/runtime.hpp"
#include "bench/check.hpp"
#include "bench/counting_host.hpp"
#include "src/app.hpp"

namespace ui = platform::ui;
namespace rt = platform::rt;
namespace model = tolvane_core::model;
namespace engine = tolvane_core::engine;
using tolvane_core::feeds::FeedStatus;
using tolvane_core::feeds::Venue;

namespace {

using bench::CountingHost;

// The order decides which card the timed loop edits: full_view adds venue rows in this order and
// the loop changes index 2, which is Mexc.
constexpr Venue VENUES[] = {Venue::Binance, Venue::Bybit, Venue::Mexc, Venue::Gate, Venue::Okx, Venue::Jupiter};

// Every figure is a literal or follows from a loop index, so two calls build equal snapshots. The
// equal-snapshot benchmark relies on that.
model::MarketSnapshot full_view() {
  model::MarketSnapshot s;
  for (int i = 0; i < 50; ++i) {
    model::AssetSummary row;
    // Row 0 carries the same symbol as the selected asset below, so the price changed in the loop
    // belongs to the asset whose detail is shown.
    row.symbol = i == 0 ? "SOL" : "TOK" + std::to_string(i);
    row.price_usd = 150.0 + i;
    row.best_gross_bps = 4.2 + i * 0.1;
    row.venues_fresh = 5;
    row.venues_listing = 6;
    row.jupiter = tolvane_core::market::JupToken{"So11111111111111111111111111111111111111112", 9, "Wrapped SOL"};
    s.assets.push_back(std::move(row));
  }
  s.selected = "SOL";
  // Cleared so that the six rows pushed next are the only ones and row v belongs to VENUES[v],
  // whatever a default detail holds.
  s.detail.venues.clear();
  for (int v = 0; v < 6; ++v) {
    engine::VenueRow row;
    row.venue = VENUES[v];
    row.connection = FeedStatus::Connected;
    row.bid = 150.10 + v * 0.01;
    row.ask = 150.12 + v * 0.01;
    row.spread_bps = 1.33;
    row.age_ms = 40;
    row.vs_median_bps = 0.4 * v;
    // Runs from -20 through 0 at index 2 to 30 at index 5, so the cards show both signs.
    row.lag_ms = 10.0 * v - 20;
    row.network_ms = 12;
    if (VENUES[v] == Venue::Jupiter) row.interval_ms = 6000;
    row.taker_fee_bps = VENUES[v] == Venue::Mexc ? 5 : 10;
    row.quotes_per_sec = 20;
    row.stale = false;
    s.detail.venues.push_back(row);
  }
  // Ordered pairs without the diagonal: 6 × 5 = 30, each pair of venues appearing once in either
  // direction.
  for (Venue buy : VENUES)
    for (Venue sell : VENUES)
      if (buy != sell) {
        s.detail.routes.push_back(engine::Route{buy, sell, 3.25, -16.75, 8.4});
        s.detail.lead_lag.push_back(engine::LeadLag{buy, sell, 35.0, 12, true});
      }
  for (int i = 0; i < 200; ++i)
    s.detail.events.push_back(
        engine::LogEvent{"12:00:00.000", engine::EventKind::Edge, "Buy OKX / sell Binance +3.1 bps " + std::to_string(i)});
  s.detail.moves_measured = 400;
  return s;
}

void BM_OneQuoteChangesInTheFullMarketView(benchmark::State& state) {
  // Declared before the runtime and so destroyed after it, since the runtime sends its edits here.
  CountingHost host;
  auto [snapshot_tx, snapshot_rx] = rt::watch_channel(model::MarketSnapshot{});
  auto [trade_tx, trade_rx] = rt::watch_channel(tolvane_core::trade::TradeState{});
  auto [scan_tx, scan_rx] = rt::watch_channel(tolvane_core::scanner::ScanSnapshot{});
  auto [trade_cmd_tx, trade_cmd_rx] = rt::channel<tolvane_core::trade::TradeCmd>(16);
  auto [market_cmd_tx, market_cmd_rx] = rt::channel<tolvane_core::market::MarketCmd>(16);
  tolvane::MirrorCells cells{ui::Signal(model::MarketSnapshot{}), ui::Signal(tolvane_core::trade::TradeState{}),
                             ui::Signal(tolvane_core::scanner::ScanSnapshot{})};
  tolvane::MirrorReceivers from{snapshot_rx, trade_rx, scan_rx};

  ui::Runtime runtime(host);
  ui::Contexts contexts;
  // These are the same receivers and cells that sync_tick works on, so App sees what the tick
  // writes. They must be added before mount, which takes the contexts over.
  contexts.add(snapshot_rx).add(trade_rx).add(scan_rx).add(trade_cmd_tx).add(market_cmd_tx).add(cells);
  runtime.mount(ui::component(tolvane::App), std::move(contexts));

  // Kept as a working copy: each pass alters a few fields and sends the whole snapshot again, so
  // the rest stays equal to what is already shown.
  model::MarketSnapshot next = full_view();
  (void)snapshot_tx.send(next);
  tolvane::sync_tick(from, cells);
  runtime.flush();
  // The baselines are taken after the first full render, which keeps mounting out of the
  // per-change averages. The node count is a total of creations and never falls.
  const std::size_t mounted_nodes = host.nodes;
  const std::size_t edits_before = host.edits;
  const std::uint64_t renders_before = runtime.renders();

  // Starts at the bid full_view gave row 2, 150.10 + 2 × 0.01.
  double bid = 150.12;
  for (auto _ : state) {
    state.PauseTiming();
    // A steady rise makes each snapshot differ from the last; an equal one would leave the tick
    // nothing to pass on and the check below would fail.
    bid += 0.001;
    next.detail.venues[2].bid = bid;  // one venue's quote, and the figures it moves
    // The ask stays at 150.14, so the first pass, with a bid of 150.121, gives about 1.27 bps.
    // value() needs an ask, which full_view sets.
    next.detail.venues[2].spread_bps = (next.detail.venues[2].ask.value() - bid) / bid * 1e4;
    // The remainder keeps the age between 1 and 50 ms, and it moves along with the bid.
    next.detail.venues[2].age_ms = 1 + static_cast<std::uint64_t>(bid * 1000) % 50;
    next.assets[0].price_usd = bid;
    (void)snapshot_tx.send(next);
    // Altering and sending the snapshot stay outside the timing; only the tick and the flush are
    // measured.
    state.ResumeTiming();
    tolvane::sync_tick(from, cells);
    runtime.flush();
  }
  // Every change must have reached the host as at least the card's edit.
  bench::check(state, host.edits - edits_before >= static_cast<std::size_t>(state.iterations()), "a quote change produced no edit");
  state.counters["nodes"] = static_cast<double>(mounted_nodes);
  // kAvgIterations divides the total by the iterations: 1,300 edits over 100 changes would show as
  // 13.
  state.counters["edits_per_change"] =
      benchmark::Counter(static_cast<double>(host.edits - edits_before), benchmark::Counter::kAvgIterations);
  state.counters["renders_per_change"] =
      benchmark::Counter(static_cast<double>(runtime.renders() - renders_before), benchmark::Counter::kAvgIterations);
}

// The tick when nothing changed: the copy and the comparison alone.
void BM_EqualSnapshotCostsOnlyTheComparison(benchmark::State& state) {
  auto [snapshot_tx, snapshot_rx] = rt::watch_channel(full_view());
  auto [trade_tx, trade_rx] = rt::watch_channel(tolvane_core::trade::TradeState{});
  auto [scan_tx, scan_rx] = rt::watch_channel(tolvane_core::scanner::ScanSnapshot{});
  // The cell gets a snapshot built separately from the channel's, so the two are equal in value
  // but share no strings or vectors.
  tolvane::MirrorCells cells{ui::Signal(full_view()), ui::Signal(tolvane_core::trade::TradeState{}),
                             ui::Signal(tolvane_core::scanner::ScanSnapshot{})};
  tolvane::MirrorReceivers from{snapshot_rx, trade_rx, scan_rx};
  // No runtime is mounted and nothing is flushed here. DoNotOptimize uses the tick's result so
  // that the compiler can't drop it.
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::sync_tick(from, cells));
}

}  // namespace

BENCHMARK(BM_OneQuoteChangesInTheFullMarketView)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EqualSnapshotCostsOnlyTheComparison)->Unit(benchmark::kMicrosecond);
