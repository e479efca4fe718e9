/*
 * Runs the market actor on a two-worker runtime that lives on a thread of its own.
 * spawn_market_data_thread moves all inputs into a detached thread, whose body builds the runtime,
 * starts the optional scanner and trade actor, launches run_market and sleeps until its completion
 * fires. The feeds are launched through start_feeds, which shares copies of the symbol receiver
 * and event sender among the exchange feeds and gives the originals to the price poller. Leaving
 * the body destroys the runtime, so the actor's end is what stops everything else on it.
 */
#include "core/market_data.hpp"

#include <pthread.h>

#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "core/feeds/binance.hpp"
#include "core/feeds/bybit.hpp"
#include "core/feeds/feed.hpp"
#include "core/feeds/gate.hpp"
#include "core/feeds/jupiter.hpp"
#include "core/feeds/mexc.hpp"
#include "core/feeds/okx.hpp"
#include "core/scanner/task.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/runtime.hpp"

namespace tolvane_core::market_data {

namespace rt = platform::rt;

namespace {

// The target of the thread's own lines: the start-up code's.
constexpr std::string_view START_UP_TARGET = "tolvane";

// Serves all six feeds, so the line tells them apart only by the exception's text. It logs and
// nothing more: no feed is started again from here.
void report_feed_failure(std::string_view what) {
  platform::log::error(market::LOG_TARGET, "feed task ended by an exception: {}", what);
}

}  // namespace

// Two headers name this list type separately, and start_feeds passes a receiver of one to a
// function taking the other. Should the two drift apart, the build stops here with a readable
// message.
static_assert(std::is_same_v<market::TokenPairs, feeds::jupiter::TokenPairs>,
              "the actor publishes exactly the list the price poller reads");

// Both channel ends come by const reference, so the caller still holds its own afterwards. A
// caller that keeps its event sender also keeps the event channel open, even once all five feeds
// have ended.
void start_exchange_feeds(const boost::asio::any_io_executor& executor,
                          const rt::WatchReceiver<market::SymbolList>& symbols,
                          const rt::Sender<feeds::FeedEvent>& events) {
  // Binance, Bybit, MEXC, Gate, OKX: each with its own copies of the
  // followed-symbols receiver and the feed-event sender.
  rt::spawn(executor, feeds::run_feed(feeds::binance::BinanceFeed{}, symbols, events), report_feed_failure);
  rt::spawn(executor, feeds::run_feed(feeds::bybit::BybitFeed{}, symbols, events), report_feed_failure);
  rt::spawn(executor, feeds::run_feed(feeds::mexc::MexcFeed{}, symbols, events), report_feed_failure);
  rt::spawn(executor, feeds::run_feed(feeds::gate::GateFeed{}, symbols, events), report_feed_failure);
  rt::spawn(executor, feeds::run_feed(feeds::okx::OkxFeed{}, symbols, events), report_feed_failure);
}

// The exchange feeds must come first, as they copy from the ports that the poller's call then
// empties by moving. Moving the event sender, not copying it, leaves no extra sender behind in the
// ports.
void start_feeds(market::FeedPorts ports) {
  start_exchange_feeds(ports.executor, ports.symbols, ports.events);
  rt::spawn(ports.executor,
            feeds::jupiter::poll_jupiter_prices(std::move(ports.jupiter), std::move(ports.tokens),
                                                std::move(ports.events)),
            report_feed_failure);
}

void run_market_data_thread(engine::EngineSettings settings, std::shared_ptr<jupiter::JupiterClient> jupiter,
                            rt::Receiver<market::MarketCmd> commands,
                            rt::WatchSender<model::MarketSnapshot> snapshots, market::MarketOptions options,
                            ThreadTasks tasks) {
  // An optional lets construction sit inside the try block while the runtime itself outlives it.
  // Declared before the promise and future, it is also destroyed after them.
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(WORKER_THREADS, "market-worker");
  } catch (const std::exception& e) {
    platform::log::error(START_UP_TARGET, "market-data runtime: {}", e.what());
    return;
  }

  if (tasks.scan_tx.valid()) {
    rt::spawn(runtime->executor(), scanner::run_scanner(std::move(tasks.scan_tx), std::move(tasks.scanner)),
              [](std::string_view what) {
                platform::log::error(START_UP_TARGET, "scanner ended by an exception: {}", what);
              });
  }
  // This must precede the launch of the actor below, which moves the client pointer away and would
  // leave the trade actor a null one.
  if (tasks.start_trade) tasks.start_trade(runtime->executor(), jupiter);

  // Shared with the completion, which may still be returning from
  // set_value when this thread wakes and leaves.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> actor_ended = ended->get_future();
  boost::asio::co_spawn(runtime->executor(),
                        market::run_market(std::move(settings), std::move(jupiter), std::move(commands),
                                           std::move(snapshots), std::move(options)),
                        [ended](std::exception_ptr error) {
                          // Rethrowing is the way to reach the message inside an exception_ptr.
                          // The second handler catches what does not derive from std::exception,
                          // so nothing escapes the completion and set_value is still reached.
                          if (error) {
                            try {
                              std::rethrow_exception(error);
                            } catch (const std::exception& e) {
                              platform::log::error(market::LOG_TARGET, "market actor failed: {}", e.what());
                            } catch (...) {
                              platform::log::error(market::LOG_TARGET, "market actor failed");
                            }
                          }
                          // Reached after a normal end and after a failure alike; without it the
                          // waiting thread would sleep for good. The error has been logged by now,
                          // so the promise carries no exception.
                          ended->set_value();
                        });
  actor_ended.wait();
  // Leaving drops the runtime: the feeds, searches and checks still
  // suspended on it are destroyed with it.
}

rt::Result<void> spawn_market_data_thread(engine::EngineSettings settings,
                                          std::shared_ptr<jupiter::JupiterClient> jupiter,
                                          rt::Receiver<market::MarketCmd> commands,
                                          rt::WatchSender<model::MarketSnapshot> snapshots,
                                          market::MarketOptions options, ThreadTasks tasks) {
  try {
    // The lambda is mutable so that its captures can be moved on into the body. If the thread
    // cannot start, the inputs are destroyed with the lambda, not handed back to the caller.
    std::thread thread([settings = std::move(settings), jupiter = std::move(jupiter), commands = std::move(commands),
                        snapshots = std::move(snapshots), options = std::move(options),
                        tasks = std::move(tasks)]() mutable {
      pthread_setname_np(pthread_self(), THREAD_NAME);
      run_market_data_thread(std::move(settings), std::move(jupiter), std::move(commands), std::move(snapshots),
                             std::move(options), std::move(tasks));
    });
    // A std::thread destroyed while still joinable terminates the process, so it has to be
    // detached before leaving this block.
    thread.detach();
  } catch (const std::system_error& e) {
    return rt::fail(rt::Error("spawn market-data thread", {e.what()}));
  }
  // Success means only that the thread exists. A runtime that fails to build is logged from that
  // thread and does not show in this result.
  return {};
}

}  // namespace tolvane_core::market_data
