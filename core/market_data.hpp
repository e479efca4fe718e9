// The "market-data" thread: an asynchronous runtime of its own on which the
// market actor, its feeds and its searches run, apart from the window's
// thread. The two share nothing but the channels and the aggregator client.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/engine.hpp"
#include "core/market.hpp"
#include "core/model.hpp"
#include "core/scanner/task.hpp"
#include "core/scanner/types.hpp"
#include "platform/rt/channel.hpp"
#include "platform/rt/error.hpp"
#include "platform/rt/watch.hpp"

namespace tolvane_core::market_data {

inline constexpr const char* THREAD_NAME = "market-data";
inline constexpr std::size_t WORKER_THREADS = 2;

// The production feeds: the five exchange feeds in the order Binance, Bybit,
// MEXC, Gate, OKX, each with a receiver of the followed symbols and a sender
// of the feed events, then the price poller with the aggregator client, the
// tokens and the last sender.
void start_feeds(market::FeedPorts ports);

// The five exchange feeds alone, each given its own copy of both ends.
void start_exchange_feeds(const boost::asio::any_io_executor& executor,
                          const platform::rt::WatchReceiver<market::SymbolList>& symbols,
                          const platform::rt::Sender<feeds::FeedEvent>& events);

// What the thread starts on its runtime before the market actor, in this
// order. The default starts neither (the headless modes).
struct ThreadTasks {
  // The new-listings scanner publishes here; an empty sender starts none.
  platform::rt::WatchSender<scanner::ScanSnapshot> scan_tx{};
  scanner::ScannerSetup scanner{};
  // Starts the trade actor (it must not wait for it), given the runtime's
  // executor and the aggregator client shared with the market.
  std::function<void(const boost::asio::any_io_executor&, const std::shared_ptr<jupiter::JupiterClient>&)>
      start_trade{};
};

// The thread's body: builds a runtime with two workers, spawns the scanner
// and the trade actor of `tasks` and runs the market actor on it; returns once the actor has ended (its command channel or its
// feed-event channel closed), dropping the runtime with the tasks it still
// holds. A runtime that cannot be built is logged ("market-data runtime") and
// the thread ends at once, dropping the channel ends, so the window's
// commands fail and are dropped with their warnings.
void run_market_data_thread(engine::EngineSettings settings, std::shared_ptr<jupiter::JupiterClient> jupiter,
                            platform::rt::Receiver<market::MarketCmd> commands,
                            platform::rt::WatchSender<model::MarketSnapshot> snapshots,
                            market::MarketOptions options = {}, ThreadTasks tasks = {});

// Starts run_market_data_thread on an operating-system thread named
// "market-data" and detaches it: nothing ever joins it. Fails with "spawn
// market-data thread" and the cause when the thread cannot be started.
platform::rt::Result<void> spawn_market_data_thread(engine::EngineSettings settings,
                                                    std::shared_ptr<jupiter::JupiterClient> jupiter,
                                                    platform::rt::Receiver<market::MarketCmd> commands,
                                                    platform::rt::WatchSender<model::MarketSnapshot> snapshots,
                                                    market::MarketOptions options = {}, ThreadTasks tasks = {});

}  // namespace tolvane_core::market_data
