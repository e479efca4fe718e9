/*
 * Builds the trade actor's state from the configuration, the key file and the daily usage record,
 * then keeps it current and sends it to the watch channel. Construction gathers the displayed
 * values and warnings first, reads the wallet next and publishes once at the end. Later balance
 * reads and status changes edit the same state and publish it themselves, while load_wallet and
 * show_daily_usage leave that to their caller.
 */
#include "core/trade/trader.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/trade/endpoint.hpp"
#include "core/trade/jupiter.hpp"
#include "core/trade/wallet.hpp"
#include "platform/log/log.hpp"

namespace tolvane_core::trade {

namespace net = platform::net;
using platform::rt::Error;

namespace {

std::string displayed_settings_path() {
  auto path = config::trade_config_path();
  // When no path can be worked out, the error's message takes its place in the displayed text.
  return path ? path->string() : path.error().message;
}

DailyUsage load_daily(const TraderOptions& options) {
  return options.daily_usage_path ? DailyUsage::load(*options.daily_usage_path) : DailyUsage::load();
}

// Stores a failed read as a value instead of throwing, so one failure does not make the && in
// refresh_balances cancel the other read.
boost::asio::awaitable<void> read_into(boost::asio::awaitable<Result<double>> read, Result<double>& into) {
  into = co_await std::move(read);
}

}  // namespace

// Members initialise in declaration order, so config must stay declared before client and rpc,
// which is built from both. The jupiter pointer must not be null, since its label is read below.
Trader::Trader(config::TradeConfig config_, std::vector<std::string> warnings,
               std::shared_ptr<tolvane_core::jupiter::JupiterClient> jupiter_,
               platform::rt::WatchSender<TradeState> state_tx_, TraderOptions options)
    : config(std::move(config_)),
      client(net::HttpClientOptions{}.with_timeout(options.timing.request_timeout)),
      rpc(config.rpc_url, client),
      daily(load_daily(options)),
      jupiter(std::move(jupiter_)),
      state_tx(std::move(state_tx_)),
      timing(options.timing),
      endpoint_refusal_(live_endpoint_refusal(config.rpc_url)) {
  state.wallet = WalletStatus::missing(config.keypair_path.string());
  state.rpc_url = config.rpc_url;
  state.jupiter_label = jupiter->label();
  state.settings_path = options.settings_path ? *options.settings_path : displayed_settings_path();
  // This assignment replaces the whole list, so it has to come before the refusal and daily usage
  // lines are added.
  state.errors = std::move(warnings);
  if (endpoint_refusal_) state.errors.push_back(*endpoint_refusal_);
  show_daily_usage();
  state.max_trade_sol = config.max_trade_sol;
  state.max_daily_sol = config.max_daily_sol;
  state.max_slippage_bps = config.max_slippage_bps;

  load_wallet();
  publish();
}

void Trader::show_daily_usage() {
  state.live_today_sol = daily.today_sol();
  // An unchanged message keeps its single line. If it changes from A to B, A is erased and B
  // appended; if it clears, A is only erased.
  if (daily_line_ == daily.unreadable()) return;
  if (daily_line_) std::erase(state.errors, *daily_line_);
  daily_line_ = daily.unreadable();
  if (daily_line_) state.errors.push_back(*daily_line_);
}

void Trader::load_wallet() {
  WalletFile file = load_wallet_file(config.keypair_path);
  if (auto* loaded = std::get_if<WalletFileLoaded>(&file)) {
    keypair.emplace(loaded->keypair);
    state.wallet = WalletStatus::loaded(keypair->address());
  } else if (std::holds_alternative<WalletFileMissing>(file)) {
    state.wallet = WalletStatus::missing(config.keypair_path.string());
  } else {
    state.wallet = WalletStatus::error(std::get<WalletFileRefused>(file).message);
  }
}

boost::asio::awaitable<void> Trader::refresh_balances() {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!keypair) co_return;
  const std::string owner = keypair->address();
  Result<double> sol = platform::rt::fail("not read");
  Result<double> usdt = platform::rt::fail("not read");
  auto sol_read = read_into(rpc.get_balance(owner), sol);
  auto usdt_read = read_into(rpc.get_token_balance(owner, std::string(jupiter::USDT_MINT)), usdt);
  co_await (std::move(sol_read) && std::move(usdt_read));

  std::erase_if(state.errors, [](const std::string& line) { return line.starts_with("balance:"); });
  // The balances change only as a pair: if just one read succeeds, both keep their earlier values.
  // When both fail, the SOL error is the one shown.
  if (sol && usdt) {
    state.sol_balance = *sol;
    state.usdt_balance = *usdt;
  } else {
    const Error& error = !sol ? sol.error() : usdt.error();
    state.errors.push_back(fmt::format("balance: {:#}", error));
  }
  publish();
}

void Trader::publish() { (void)state_tx.send(state); }

// The reference points into state.trades, so don't hold it across an insertion or removal there.
TradeRecord& Trader::record_mut(std::uint64_t id) {
  auto it = std::find_if(state.trades.begin(), state.trades.end(), [id](const TradeRecord& r) { return r.id == id; });
  if (it == state.trades.end()) throw std::logic_error("record exists while its swap runs");
  return *it;
}

void Trader::set_status(std::uint64_t id, TradeStatus status) {
  // Logging comes first because the next line moves the status away.
  if (status.is_final()) platform::log::info(LOG_TARGET, "trade #{}: {}", id, status.fmt_debug());
  record_mut(id).status = std::move(status);
  publish();
}

}  // namespace tolvane_core::trade
