/*
 * Runs the market actor on a thread of its own, first through the blocking thread body and then
 * through the function that spawns the thread. Both tests keep the command sender and the snapshot
 * receiver: a snapshot with assets shows that the actor is up, and dropping the sender is what
 * ends it. Each test therefore waits for a snapshot first and lets go of the sender last.
 */
#include "core/market_data.hpp"

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/core/market_scripted_feeds.hpp"

namespace {

using namespace market_test;
namespace market_data = tolvane_core::market_data;

// Reads each thread's name from its comm file under /proc, so this works on Linux only. If a
// thread ends during the walk and its file can't be opened, the line stays empty and isn't
// counted.
std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

class MarketDataThread : public MarketTest {
 protected:
  // The watchlist is saved before the actor starts, which is why SOL shows up without a command.
  market::MarketOptions options() {
    write_watchlist({{"SOL", WRAPPED_SOL}});
    market::MarketOptions out;
    out.timing = fast_timing();
    out.watchlist_file = watchlist();
    out.gate_api_url = http.url("/gate");
    out.start_feeds = scripted.starter();
    return out;
  }

  tolvane_core::engine::EngineSettings settings() const {
    return tolvane_core::engine::EngineSettings::start_up(jupiter->quote_interval());
  }
};

TEST_F(MarketDataThread, RunsTheActorUntilItsCommandsClose) {
  auto [commands_tx, commands_rx] = rt::channel<market::MarketCmd>(market::COMMAND_CAPACITY);
  auto [snapshots_tx, snapshots_rx] = rt::watch_channel<model::MarketSnapshot>(model::MarketSnapshot{});
  std::atomic<bool> returned{false};
  std::thread thread([&, commands = std::move(commands_rx), snapshots = std::move(snapshots_tx),
                      opts = options()]() mutable {
    market_data::run_market_data_thread(settings(), jupiter, std::move(commands), std::move(snapshots),
                                        std::move(opts));
    returned = true;
  });

  EXPECT_TRUE(eventually([&] { return !snapshots_rx.get().assets.empty(); }));
  EXPECT_EQ(snapshots_rx.get().selected, "SOL");
  EXPECT_FALSE(returned);
  // Assigning an empty sender closes the channel; with it still open the join below would hang.
  commands_tx = rt::Sender<market::MarketCmd>();
  thread.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(snapshots_rx.is_closed());
}

TEST_F(MarketDataThread, SpawnedThreadIsNamedAndEndsWithTheActor) {
  auto [commands_tx, commands_rx] = rt::channel<market::MarketCmd>(market::COMMAND_CAPACITY);
  auto [snapshots_tx, snapshots_rx] = rt::watch_channel<model::MarketSnapshot>(model::MarketSnapshot{});
  auto spawned = market_data::spawn_market_data_thread(settings(), jupiter, std::move(commands_rx),
                                                       std::move(snapshots_tx), options());
  ASSERT_TRUE(spawned.has_value()) << spawned.error().full();
  EXPECT_TRUE(eventually([&] { return !snapshots_rx.get().assets.empty(); }));
  // Threads started from the market-data thread carry its name until they
  // name themselves, so count once they have settled.
  EXPECT_TRUE(eventually([&] { return threads_named("market-data") == 1; })) << threads_named("market-data");

  // A command still reaches the actor on that thread.
  ASSERT_TRUE(commands_tx.try_send(market::Add{"usdt"}).has_value());
  // Which error it is doesn't matter here; its arrival shows that the command was handled.
  EXPECT_TRUE(eventually([&] { return snapshots_rx.get().error.has_value(); }));

  commands_tx = rt::Sender<market::MarketCmd>();
  // The snapshot channel can close shortly before the thread is gone, so the two are polled
  // separately.
  EXPECT_TRUE(eventually([&] { return snapshots_rx.is_closed(); })) << "the actor ended";
  EXPECT_TRUE(eventually([&] { return threads_named("market-data") == 0; })) << "and the thread with it";
}

}  // namespace
