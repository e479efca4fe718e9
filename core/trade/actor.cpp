/*
 * Runs the trading desk on one Trader. run_trade_actor builds it on a strand, reads the balances
 * and enters a loop that waits for a command or for the balance timer; handle_command then acts on
 * the Trader's state. The loop awaits each command to its end, so it starts no timer refresh or
 * mode change while a trade is running. A trade's record enters the state as quoting and is later
 * found again by its id.
 */
#include "core/trade/actor.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/trade/execute.hpp"
#include "core/trade/wallet.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/interval.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::trade {

namespace asio = boost::asio;
namespace rt = platform::rt;

namespace {

std::string local_time_now() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return platform::text::format_local_time(seconds, "%H:%M:%S");
}

// A keypair already loaded is left alone, so a second request cannot replace a wallet in use. On
// failure only the wallet status changes, and handle_command publishes it.
void create_wallet(Trader& trader) {
  if (trader.keypair) return;
  auto created = create_hot_wallet(trader.config.keypair_path);
  if (!created) {
    trader.state.wallet = WalletStatus::error(fmt::format("could not create wallet: {}", created.error().full()));
    return;
  }
  // Read back from the file, so that its reader check applies to the new key
  // as to any other.
  trader.load_wallet();
}

// Turning on can be declined: live stays false without a keypair or with a refused endpoint.
// Turning off takes effect in every case. The state is published either way, so its readers see
// the mode really in force.
void set_live(Trader& trader, bool on) {
  // An endpoint whose answers could be forged never runs live trades.
  trader.state.live = on && trader.keypair.has_value() && !trader.endpoint_refusal();
  platform::log::warn(LOG_TARGET, "trading mode: {}", trader.state.live ? "LIVE" : "dry run");
  trader.publish();
}

asio::awaitable<void> run_trade(Trader& trader, const Trade& trade) {
  trader.state.busy = true;
  const std::uint64_t id = trader.next_id++;
  TradeRecord record;
  record.id = id;
  record.time = local_time_now();
  record.side = trade.side;
  record.size_sol = trade.size_sol;
  record.live = trader.state.live;
  record.status = TradeStatus::quoting();
  // Newest first: the new record goes to the front and the oldest fall off the end. Insertion
  // shifts the other records, so later updates go by id, not by position.
  trader.state.trades.insert(trader.state.trades.begin(), std::move(record));
  if (trader.state.trades.size() > MAX_TRADE_RECORDS) trader.state.trades.resize(MAX_TRADE_RECORDS);
  trader.publish();

  const bool live = trader.state.live;
  TradeStatus final_status;
  try {
    auto result = co_await execute_trade(trader, id, trade.side, trade.size_sol, live);
    final_status = result ? std::move(*result) : TradeStatus::failed(result.error().full());
  } catch (const std::exception& e) {
    // A broken invariant ends this trade, not the actor.
    final_status = TradeStatus::failed(e.what());
  }
  // The final status and the cleared busy flag go out before the balance read, so a slow endpoint
  // does not keep the trade looking unfinished.
  trader.set_status(id, std::move(final_status));
  trader.state.busy = false;
  trader.publish();
  co_await trader.refresh_balances();
}

asio::awaitable<void> actor_loop(Trader& trader, rt::Receiver<TradeCmd>& commands) {
  using namespace asio::experimental::awaitable_operators;
  const auto period = trader.timing.balance_refresh;
  // The first tick comes one period from now, because run_trade_actor has just read the balances.
  rt::Interval balance_timer(co_await asio::this_coro::executor, period, rt::MissedTick::Burst,
                             std::chrono::steady_clock::now() + period);
  for (;;) {
    // Whichever wait finishes first cancels the other. Index 1 is the timer; index 0 holds an
    // optional command, and an empty one ends the actor.
    auto next = co_await (commands.recv() || balance_timer.tick());
    if (next.index() == 1) {
      co_await trader.refresh_balances();
      continue;
    }
    std::optional<TradeCmd> command = std::move(std::get<0>(next));
    if (!command) co_return;
    co_await handle_command(trader, std::move(*command));
  }
}

}  // namespace

asio::awaitable<void> handle_command(Trader& trader, TradeCmd command) {
  if (std::holds_alternative<Refresh>(command)) {
    co_await trader.refresh_balances();
  } else if (std::holds_alternative<CreateWallet>(command)) {
    if (trader.keypair) co_return;
    create_wallet(trader);
    co_await trader.refresh_balances();
    trader.publish();
  } else if (auto* live = std::get_if<SetLive>(&command)) {
    set_live(trader, live->on);
  } else {
    co_await run_trade(trader, std::get<Trade>(command));
  }
}

asio::awaitable<void> run_trade_actor(config::LoadedTradeConfig config,
                                      std::shared_ptr<tolvane_core::jupiter::JupiterClient> jupiter,
                                      rt::Receiver<TradeCmd> trade_cmd_rx, rt::WatchSender<TradeState> trade_state_tx,
                                      TraderOptions options) {
  // One strand: the command and timer waits race each other, and the two
  // balance reads run side by side, all over the one Trader.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The lambda captures nothing: what it needs comes in as by-value parameters, which live in the
  // coroutine's own frame. The Trader is a local there, so it outlives every await in the loop.
  auto body = [](config::LoadedTradeConfig config, std::shared_ptr<tolvane_core::jupiter::JupiterClient> jupiter,
                 rt::Receiver<TradeCmd> commands, rt::WatchSender<TradeState> state_tx,
                 TraderOptions options) -> asio::awaitable<void> {
    Trader trader(std::move(config.config), std::move(config.warnings), std::move(jupiter), std::move(state_tx),
                  std::move(options));
    co_await trader.refresh_balances();
    co_await actor_loop(trader, commands);
  };
  co_await asio::co_spawn(strand,
                          body(std::move(config), std::move(jupiter), std::move(trade_cmd_rx),
                               std::move(trade_state_tx), std::move(options)),
                          asio::use_awaitable);
}

}  // namespace tolvane_core::trade
