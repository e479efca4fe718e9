// The root of the window's component tree. `App` mirrors the three snapshot
// channels into reactive cells (through `ui_sync_task`), provides the tab and
// the assistant window's open flag to everything under it, and lays out the
// window: the shared banners, header, toolbar with the two tabs and settings
// window; the watchlist sidebar; the assistant window; and the main area with
// the selected asset's market view or the new-listings panel.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/model.hpp"
#include "core/scanner/types.hpp"
#include "platform/rt/channel.hpp"
#include "platform/rt/watch.hpp"
#include "platform/ui/element.hpp"
#include "platform/ui/hooks.hpp"
#include "src/components/mod.hpp"
#include "core/trade/types.hpp"

namespace tolvane {

namespace trade = tolvane_core::trade;

// The context values `main` hands the root at launch, in this order:
// SnapshotRx, TradeStateRx, ScanRx, TradeCmdTx, components::MarketCmdTx.
using SnapshotRx = platform::rt::WatchReceiver<tolvane_core::model::MarketSnapshot>;
using TradeStateRx = platform::rt::WatchReceiver<trade::TradeState>;
using ScanRx = platform::rt::WatchReceiver<tolvane_core::scanner::ScanSnapshot>;
using TradeCmdTx = platform::rt::Sender<trade::TradeCmd>;

// The root component (no props). Its cells are its own, kept up to date by
// ui_sync_task; a launcher that drives the copy itself (a benchmark) may
// provide a MirrorCells context value instead, and App renders from those.
platform::ui::Element App();

// The interface's copies of the three published values. They start empty,
// not with the channels' values: the first tick brings them up to date.
struct MirrorCells {
  platform::ui::Signal<tolvane_core::model::MarketSnapshot> snapshot;
  platform::ui::Signal<trade::TradeState> trade;
  platform::ui::Signal<tolvane_core::scanner::ScanSnapshot> scan;
};

struct MirrorReceivers {
  SnapshotRx snapshot;
  TradeStateRx trade;
  ScanRx scan;
};

// Which cells one tick wrote.
struct SyncWrites {
  bool snapshot = false;
  bool trade = false;
  bool scan = false;

  bool operator==(const SyncWrites&) const = default;
};

// One tick of the copy: the market snapshot and the trade state are written
// only when they differ by value from what the cell holds (so a value holding
// a NaN is written every time); the scan snapshot whenever the channel holds
// a value this receiver has not taken yet, which it then marks as taken.
SyncWrites sync_tick(MirrorReceivers& from, const MirrorCells& to);

// The copy period: the first tick at once, missed ticks one after another.
inline constexpr std::chrono::milliseconds SYNC_PERIOD{100};

// Runs sync_tick on every tick of a SYNC_PERIOD timer on the interface
// thread; never returns while its component lives.
boost::asio::awaitable<void> ui_sync_task(
    MirrorReceivers from, MirrorCells to, std::chrono::milliseconds period = SYNC_PERIOD);

// The aggregator line of the market view's heading: "Jupiter: no Solana
// token", or "Jupiter: {name} ({first six characters of the mint}…)".
std::string jupiter_line(const tolvane_core::model::AssetSummary& row);

}  // namespace tolvane
