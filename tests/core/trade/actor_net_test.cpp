/*
 * Tests the trade actor against a fake RPC server at two levels. TraderTest builds a trader and
 * calls its methods directly, so it can look at its state, key and records between steps.
 * ActorTest runs the whole actor: commands go in through one channel, the actor handles them on
 * runtime threads, and its states come back through a watch channel that the tests poll. Replies
 * and wallet files have to be in place before the actor starts, because with a wallet it reads the
 * balances at once.
 */
#include "core/trade/actor.hpp"

#include "core/trade/endpoint.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/rt/runtime.hpp"
#include "tests/core/rest_fixtures.hpp"
#include "tests/core/trade/trade_kit.hpp"

namespace {

using fakes::Reply;
using nlohmann::json;
using platform::log::Level;
using tolvane_core::testing::run;
using tolvane_core::testing::TradeKit;
using tolvane_core::trade::TradeSide;
using tolvane_core::trade::TradeState;
using tolvane_core::trade::TradeStatus;
using tolvane_core::trade::WalletStatus;
namespace trade = tolvane_core::trade;

// The RPC counts in lamports, 1e9 to one SOL, so 2.5 becomes 2'500'000'000.
json balance_of(double sol) { return {{"value", static_cast<std::uint64_t>(sol * 1e9)}}; }
// The nested shape of a parsed token account reply, holding one account whose amount sits in
// uiAmount.
json usdt_accounts(double usdt) {
  return {{"value", {{{"account", {{"data", {{"parsed", {{"info", {{"tokenAmount", {{"uiAmount", usdt}}}}}}}}}}}}}}};
}

class TraderTest : public TradeKit {};

TEST_F(TraderTest, StartsFromTheConfigurationAndPublishes) {
  {
    // The inner block closes the file, which flushes it, before the trader reads it. The entry
    // carries today's date, so its 2.5 SOL count towards the daily limit.
    std::ofstream daily(daily_path());
    daily << R"({"date":")" << trade::today_local() << R"(","sol":2.5})";
  }
  auto trader = make_trader(config(), {"first warning", "second warning"});
  const TradeState& s = trader->state;
  EXPECT_EQ(s.wallet, WalletStatus::missing(key_path().string()));
  EXPECT_EQ(s.rpc_url, fake.rpc_url());
  EXPECT_EQ(s.jupiter_label, "keyless · 30 req/min");
  EXPECT_EQ(s.settings_path, "/config/trade.toml");
  EXPECT_EQ(s.errors, (std::vector<std::string>{"first warning", "second warning"}));
  EXPECT_EQ(s.live_today_sol, 2.5);
  EXPECT_EQ(s.max_trade_sol, 1.0);
  EXPECT_EQ(s.max_daily_sol, 5.0);
  EXPECT_EQ(s.max_slippage_bps, 50);
  EXPECT_FALSE(s.live || s.busy || s.sol_balance || s.usdt_balance);
  // Construction alone already publishes the state.
  EXPECT_EQ(states.get(), s);
  EXPECT_EQ(trader->next_id, 1u);

  {
    std::ofstream daily(daily_path());
    // Usage from another day is not carried over, so today's total starts at 0.
    daily << R"({"date":"2001-01-01","sol":2.5})";
  }
  EXPECT_EQ(make_trader()->state.live_today_sol, 0.0);
}

TEST_F(TraderTest, WalletStatusFollowsTheKeyFile) {
  const std::string address = make_wallet();
  auto loaded = make_trader();
  EXPECT_EQ(loaded->state.wallet, WalletStatus::loaded(address));
  ASSERT_TRUE(loaded->keypair);

  // Mode 0644 lets the group and others read the key file. The trader must then refuse the key and
  // hold no keypair, not merely warn.
  ASSERT_EQ(::chmod(key_path().c_str(), 0644), 0);
  auto refused = make_trader();
  EXPECT_EQ(refused->state.wallet.kind, WalletStatus::Kind::Error);
  EXPECT_NE(refused->state.wallet.text.find("is readable by other users"), std::string::npos)
      << refused->state.wallet.text;
  EXPECT_FALSE(refused->keypair);
  EXPECT_EQ(states.get().wallet, refused->state.wallet);
}

TEST_F(TraderTest, BalancesAreReadTogetherAndAFailureIsOneLine) {
  auto without = make_trader(config(), {"warning"});
  const std::uint64_t published = states.version();
  // Without a wallet there is no address to ask about, so a refresh makes no call and publishes
  // nothing.
  run(without->refresh_balances());
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(states.version(), published);

  make_wallet();
  auto trader = make_trader(config(), {"warning"});
  fake.replies_of("getBalance", {Reply::json(R"({"error":{"message":"sol down"}})")});
  fake.replies_of("getTokenAccountsByOwner", {Reply::json(R"({"error":{"message":"usdt down"}})")});
  run(trader->refresh_balances());
  // The second failing refresh must replace the balance line of the first, not add another. When
  // both reads fail, the SOL error is the one shown.
  run(trader->refresh_balances());
  EXPECT_EQ(trader->state.errors, (std::vector<std::string>{"warning", "balance: getBalance: sol down"}));
  EXPECT_FALSE(trader->state.sol_balance);

  fake.results("getBalance", {balance_of(2.5)});
  // SOL now succeeds while USDT still fails. The error line changes to the USDT one, and the SOL
  // value just read is dropped so that the two balances come from the same refresh.
  run(trader->refresh_balances());
  EXPECT_EQ(trader->state.errors.back(), "balance: getTokenAccountsByOwner: usdt down");
  EXPECT_FALSE(trader->state.sol_balance) << "a half read keeps both old balances";

  fake.results("getTokenAccountsByOwner", {usdt_accounts(40.5)});
  // A full success removes the balance line and leaves the startup warning, which is not the
  // refresh's to clear.
  run(trader->refresh_balances());
  EXPECT_EQ(trader->state.errors, std::vector<std::string>{"warning"});
  EXPECT_EQ(trader->state.sol_balance, 2.5);
  EXPECT_EQ(trader->state.usdt_balance, 40.5);
  EXPECT_EQ(states.get(), trader->state);
  for (const auto& call : fake.calls()) EXPECT_EQ(call["params"][0], trader->keypair->address());
  EXPECT_EQ(fake.calls_of("getTokenAccountsByOwner").back()["params"][1]["mint"], trade::jupiter::USDT_MINT);
}

TEST_F(TraderTest, FinalStatusesAreLoggedAndPublished) {
  auto trader = make_trader();
  trader->state.trades.push_back(trade::TradeRecord{.id = 3});
  platform::log::Capture log;
  // Steps on the way are published but not logged: four status changes give two log lines below.
  for (const auto& status : {TradeStatus::simulating(), TradeStatus::confirming()}) {
    trader->set_status(3, status);
    EXPECT_EQ(states.get().trades[0].status, status);
  }
  trader->set_status(3, TradeStatus::simulated());
  // The quotes in the reason come out escaped in the log line.
  trader->set_status(3, TradeStatus::rejected(R"(say "no")"));
  std::vector<std::string> lines;
  // The capture can hold lines from other parts of the program, so only the trade target is
  // compared.
  for (const auto& r : log.records()) {
    if (r.target == trade::LOG_TARGET) lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"trade #3: Simulated", R"(trade #3: Rejected("say \"no\""))"}));
  // Asking for an id that has no record throws instead of creating one.
  EXPECT_THROW(trader->record_mut(4), std::logic_error);
}

// The actor on a runtime of its own, driven through its command channel.
class ActorTest : public TradeKit {
 protected:
  // Wires up and launches one actor. The test keeps the command sender and the state receiver, and
  // the actor gets the opposite ends. Anything the actor should see from its first moment, such as
  // balance_period, must be set before this call.
  void start(trade::config::TradeConfig c = {}, std::vector<std::string> warnings = {}) {
    // An empty RPC address means the caller passed no configuration, so the kit's own is used.
    if (c.rpc_url.empty()) c = config();
    auto [cmd_tx, cmd_rx] = platform::rt::channel<trade::TradeCmd>(trade::TRADE_CMD_CAPACITY);
    auto [state_tx, state_rx] = platform::rt::watch_channel(TradeState{});
    commands = std::move(cmd_tx);
    states = std::move(state_rx);
    trade::TraderOptions opts = options();
    opts.timing.balance_refresh = balance_period;
    auto actor = trade::run_trade_actor({std::move(c), std::move(warnings)}, jupiter(), std::move(cmd_rx),
                                        std::move(state_tx), std::move(opts));
    // An awaitable does nothing until it is awaited, so the actor first runs when finish is
    // spawned here.
    platform::rt::spawn(runtime_.executor(), finish(std::move(actor)));
  }

  // Takes the actor by value so that the coroutine frame owns it. A reference would dangle, as
  // start returns while the actor is still running.
  boost::asio::awaitable<void> finish(boost::asio::awaitable<void> actor) {
    co_await std::move(actor);
    ended = true;
  }

  // A full or closed channel fails the test here. ASSERT returns from this helper only, so the
  // test body carries on after the failure.
  void send(trade::TradeCmd command) { ASSERT_TRUE(commands.try_send(std::move(command))); }

  // Waits (up to 30 s, for a busy machine) for a published state that
  // satisfies `ready`.
  template <class Pred>
  TradeState wait_for(Pred ready) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    TradeState s = states.get();
    while (!ready(s) && std::chrono::steady_clock::now() < limit) {
      // The watch channel holds just the latest state, so one that is replaced within these 2 ms
      // can be missed. Wait for conditions that last, or for a version number.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      s = states.get();
    }
    // Running out of time marks the test as failed but still returns the last state, so later
    // checks show what was there instead.
    EXPECT_TRUE(ready(s)) << "the state never got there";
    return s;
  }

  // Waits at least 5 s (2500 naps of 2 ms) before giving up, and returns whether the actor has
  // ended.
  bool wait_ended() {
    for (int i = 0; i < 2500 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ended;
  }

  // Scripts a sale at a price of 150 that passes simulation. USDT has six decimals, so selling 0.5
  // SOL is quoted at 75'000'000 units, which are 75 USDT. The address must be valid base58 and fit
  // a public key, since the decoded bytes are copied without a check.
  void serve_dry_sale(const std::string& address, double size) {
    auto bytes = platform::crypto::base58_decode(address);
    platform::crypto::PublicKey payer{};
    std::copy(bytes->begin(), bytes->end(), payer.begin());
    // The transaction names the test wallet as its payer, so it has to be built from the same
    // address that the actor loaded.
    serve_swap(quote_for(TradeSide::Sell, size, static_cast<std::uint64_t>(size * 150'000'000)),
               transaction_for(payer));
    simulation_passes();
  }

  void TearDown() override {
    // The order matters. Dropping the sender closes the command channel, which lets the actor
    // finish by itself. The runtime is stopped and joined next, and the environment and the base
    // fixture are touched last, when no runtime thread can still be using them.
    commands = {};
    wait_ended();
    runtime_.stop();
    runtime_.join();
    if (proxy_set) ::unsetenv("http_proxy");
    TradeKit::TearDown();
  }

  // Long enough that no tick publishes during a test, unless a test wants ticks.
  std::chrono::milliseconds balance_period = std::chrono::hours(1);
  platform::rt::Runtime runtime_{2, "trade-test"};
  platform::rt::Sender<trade::TradeCmd> commands;
  // Set on a runtime thread and read by the test thread, hence atomic.
  std::atomic<bool> ended = false;
  // Tells TearDown to remove http_proxy again, so that later tests in this process don't inherit
  // it.
  bool proxy_set = false;
};

TEST_F(ActorTest, WithoutAWalletCommandsChangeLittle) {
  platform::log::Capture log;
  start();
  // The channel starts with a default TradeState, whose RPC address is empty. A filled one shows
  // that the actor has published its own first state.
  TradeState first = wait_for([](const TradeState& s) { return !s.rpc_url.empty(); });
  const std::uint64_t version = states.version();
  send(trade::Refresh{});
  send(trade::SetLive{true});
  // The state itself should not change, so the version number is the sign that SetLive was
  // handled. Refresh came first and made no call.
  TradeState after = wait_for([&](const TradeState&) { return states.version() > version; });
  EXPECT_FALSE(after.live);
  EXPECT_EQ(after, first);
  EXPECT_TRUE(log.contains(Level::Warn, "trading mode: dry run"));
  EXPECT_TRUE(fake.calls().empty()) << "nothing is read without a wallet";
}

TEST_F(ActorTest, CreateWalletLoadsItOnceAndLiveFollowsIt) {
  fake.results("getBalance", {balance_of(3)});
  fake.results("getTokenAccountsByOwner", {usdt_accounts(10)});
  platform::log::Capture log;
  start();
  wait_for([](const TradeState& s) { return !s.rpc_url.empty(); });
  // Nothing publishes between the actor's first state and a command.
  const std::uint64_t started = states.version();
  send(trade::CreateWallet{});
  // A new wallet gets its balances read right away, without waiting for a tick.
  TradeState loaded = wait_for([](const TradeState& s) { return s.sol_balance.has_value(); });
  EXPECT_EQ(loaded.wallet.kind, WalletStatus::Kind::Loaded);
  EXPECT_EQ(loaded.usdt_balance, 10.0);
  EXPECT_TRUE(std::filesystem::exists(key_path()));

  // The creation publishes once more after the balances' own publication.
  wait_for([&](const TradeState&) { return states.version() >= started + 2; });
  const std::uint64_t version = states.version();
  EXPECT_EQ(version, started + 2);
  send(trade::CreateWallet{});
  send(trade::SetLive{true});
  TradeState live = wait_for([](const TradeState& s) { return s.live; });
  // Commands are handled in order, so once live is on the second CreateWallet is done as well. The
  // single new version belongs to SetLive.
  EXPECT_EQ(states.version(), version + 1) << "a second CreateWallet publishes nothing";
  EXPECT_EQ(live.wallet, loaded.wallet);
  EXPECT_TRUE(log.contains(Level::Warn, "trading mode: LIVE"));
  send(trade::SetLive{false});
  wait_for([](const TradeState& s) { return !s.live; });
  EXPECT_TRUE(log.contains(Level::Warn, "trading mode: dry run"));
}

TEST_F(ActorTest, AFailedCreationIsTheWalletError) {
  auto c = config();
  {
    std::ofstream blocker(dir_ / "file");
  }
  // The parent of the key path is a regular file, so neither the folder nor the key can be
  // created.
  c.keypair_path = dir_ / "file" / "hot-wallet.json";
  start(c);
  send(trade::CreateWallet{});
  // Reading the key at start already fails (its folder is a file); creating it then fails too.
  TradeState s = wait_for([](const TradeState& s) {
    // The prefix separates this error from the one that reading the key at start has already left
    // in the same field.
    return s.wallet.kind == WalletStatus::Kind::Error && s.wallet.text.starts_with("could not create wallet: ");
  });
  EXPECT_FALSE(s.live);
}

TEST_F(ActorTest, APlainHttpEndpointElsewhereKeepsLiveOff) {
  // With a wallet in place, the endpoint is the remaining reason to refuse live trading.
  make_wallet();
  auto c = config();
  c.rpc_url = "http://rpc.example.org/?api-key=K";
  // The balance reads go to that host: a proxy on a closed loopback port
  // refuses them at once, so nothing leaves this machine.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  proxy_set = true;
  start(c, {"warning"});
  send(trade::SetLive{true});
  TradeState s = wait_for([](const TradeState& s) { return s.errors.size() >= 2; });
  EXPECT_EQ(s.errors.at(0), "warning");
  EXPECT_EQ(s.errors.at(1), trade::live_endpoint_refusal(c.rpc_url));
  // The address carries a key in its query, and the message shown to the user must not repeat it.
  EXPECT_EQ(s.errors.at(1).find("api-key"), std::string::npos);
  // Something that should not happen can't be waited for, so a late switch to live gets a short
  // time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(states.get().live);
}

TEST_F(ActorTest, TradesAreNumberedKeptToFiftyAndEndPublished) {
  const std::string address = make_wallet();
  fake.results("getBalance", {balance_of(100)});
  fake.results("getTokenAccountsByOwner", {usdt_accounts(0)});
  serve_dry_sale(address, 0.5);
  start();
  for (int i = 0; i < 3; ++i) send(trade::Trade{TradeSide::Sell, 0.5});
  TradeState s = wait_for([](const TradeState& s) { return s.trades.size() == 3 && !s.busy; });
  ASSERT_EQ(s.trades.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The newest trade comes first: index 0 has id 3 and index 2 has id 1.
    EXPECT_EQ(s.trades[i].id, 3 - i);
    EXPECT_EQ(s.trades[i].status, TradeStatus::simulated());
    EXPECT_FALSE(s.trades[i].live);
    EXPECT_EQ(s.trades[i].quoted_price, 150.0);
    EXPECT_EQ(s.trades[i].time.size(), 8u);
  }

  // 47 more rejected at once (too large), then one more: still 50.
  for (int round = 0; round < 3; ++round) {
    // Rejected trades take an id and a place in the list too. They go out in rounds of 16, each
    // finished before the next begins, so the command channel can drain. The front id then reads
    // 19, 35 and 51.
    for (int i = 0; i < 16; ++i) send(trade::Trade{TradeSide::Buy, 100});
    wait_for([&](const TradeState& s) { return s.trades.front().id == 3u + 16 * (round + 1) && !s.busy; });
  }
  TradeState full = wait_for([](const TradeState& s) { return s.trades.size() == 50; });
  EXPECT_EQ(full.trades.front().id, 51u);
  // 51 trades were made and 50 are kept, so the oldest, id 1, has dropped off the end.
  EXPECT_EQ(full.trades.back().id, 2u);
  EXPECT_EQ(full.trades.front().status, TradeStatus::rejected("size must be above 0 and at most 1 SOL"));
}

TEST_F(ActorTest, ClosingTheChannelLetsTheRunningTradeAndTheQueueFinish) {
  const std::string address = make_wallet();
  fake.results("getBalance", {balance_of(100)});
  fake.results("getTokenAccountsByOwner", {usdt_accounts(0)});
  serve_dry_sale(address, 0.5);
  fake.replies_of("simulateTransaction",
                  {Reply::json(R"({"result":{"value":{"err":null,"logs":[]}}})").after(std::chrono::milliseconds(150))});
  start();
  send(trade::Trade{TradeSide::Sell, 0.5});
  send(trade::Trade{TradeSide::Sell, 0.5});
  wait_for([](const TradeState& s) { return s.busy; });
  // Closes the channel with one trade in progress and the second already sent. Both must still
  // reach their final status before the actor ends.
  commands = {};
  ASSERT_TRUE(wait_ended());
  TradeState s = states.get();
  ASSERT_EQ(s.trades.size(), 2u);
  EXPECT_EQ(s.trades[0].status, TradeStatus::simulated());
  EXPECT_EQ(s.trades[1].status, TradeStatus::simulated());
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.sol_balance, 100.0);
}

TEST_F(ActorTest, BalancesAreReadAtStartAndOnEveryTick) {
  make_wallet();
  // One value per read: 1 at start, then 2 and 3 on the first two ticks. Seeing 3 therefore proves
  // that the ticks repeat.
  fake.results("getBalance", {balance_of(1), balance_of(2), balance_of(3)});
  fake.results("getTokenAccountsByOwner", {usdt_accounts(5)});
  // Must come before start, which copies the period into the actor's options. At 60 ms, each
  // balance stays visible for many of the 2 ms polls.
  balance_period = std::chrono::milliseconds(60);
  start();
  wait_for([](const TradeState& s) { return s.sol_balance == 1.0; });
  TradeState later = wait_for([](const TradeState& s) { return s.sol_balance == 3.0; });
  EXPECT_EQ(later.usdt_balance, 5.0);
}

}  // namespace
