// The market actor under test: scripted feeds in place of the six real ones
// (the test itself sends the feed events and reads the lists the actor
// publishes), the HTTP fake in place of the aggregator and Gate, and the
// watchlist in a temporary folder.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "core/jupiter.hpp"
#include "core/market.hpp"
#include "core/watchlist.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/runtime.hpp"
#include "tests/fakes/http_server.hpp"

namespace market_test {

using namespace std::chrono_literals;
namespace market = tolvane_core::market;
namespace model = tolvane_core::model;
namespace feeds = tolvane_core::feeds;
namespace rt = platform::rt;
namespace stdfs = std::filesystem;

// Polls `condition` until it holds or `limit` has passed; true when it held.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Stands in for the six feeds: keeps the ends the actor hands them, so that a
// test sends the feed events and reads the lists itself.
class ScriptedFeeds {
 public:
  market::FeedStarter starter() {
    return [state = state_](market::FeedPorts ports) {
      std::lock_guard lock(state->mutex);
      state->ports.emplace(std::move(ports));
      state->started.notify_all();
    };
  }

  // The ports, once the actor has started the feeds.
  market::FeedPorts& ports() {
    std::unique_lock lock(state_->mutex);
    if (!state_->started.wait_for(lock, 10s, [this] { return state_->ports.has_value(); })) {
      throw std::runtime_error("the actor never started its feeds");
    }
    return *state_->ports;
  }

  void send(feeds::FeedEvent event) {
    auto sent = ports().events.try_send(std::move(event));
    EXPECT_TRUE(sent.has_value()) << sent.error().full();
  }

  // Every feed has ended: the actor's feed-event channel closes.
  void close() { ports().events = rt::Sender<feeds::FeedEvent>(); }

  market::SymbolList symbols() { return ports().symbols.get(); }
  market::TokenPairs tokens() { return ports().tokens.get(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable started;
    std::optional<market::FeedPorts> ports;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline const market::JupToken WRAPPED_SOL{"So11111111111111111111111111111111111111112", 9, "Wrapped SOL"};
inline const market::JupToken BITCOIN{"3NZ9JMVBmGAqocybic2c7LQCJScmgsAZ6vQqTDzcqmJh", 8, "Wrapped BTC"};

// Short periods for everything that must happen several times in a test;
// Gate is asked once per asset unless a test shortens its period too.
inline market::MarketTiming fast_timing() {
  market::MarketTiming timing;
  timing.snapshot_period = 10ms;
  timing.watchlist_check_period = 20ms;
  return timing;
}

inline std::vector<std::string> symbols_of(const model::MarketSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& row : snapshot.assets) out.push_back(row.symbol);
  return out;
}

inline std::vector<std::string> texts_of(const market::SymbolList& list) {
  std::vector<std::string> out;
  for (const auto& symbol : list) out.push_back(*symbol);
  return out;
}

// The answer of the aggregator's search for one symbol.
inline fakes::Reply token_reply(const std::string& symbol, const market::JupToken& token) {
  return fakes::Reply::json(fmt::format(
      R"([{{"id":"{}","name":"{}","symbol":"{}","decimals":{},"isVerified":true,"liquidity":5000000}}])",
      token.mint, token.name, symbol, token.decimals));
}

class MarketTest : public testing::Test {
 protected:
  MarketTest() {
    std::string name = (stdfs::temp_directory_path() / "tolvane-market-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = name;
    // Gate trades every pair unless a test says otherwise: one check per
    // asset and no listing events.
    http.route_prefix("GET", "/gate/spot/currencies/", fakes::Reply::json(R"({"delisted":false,"deposit_disabled":false})"));
    http.route_prefix("GET", "/gate/spot/currency_pairs/", fakes::Reply::json(R"({"trade_status":"tradable","buy_start":0})"));
    auto replies = token_replies_;
    http.route_handler("GET", "/jup/tokens/v2/search", [replies](const fakes::RecordedRequest& request) {
      std::lock_guard lock(replies->mutex);
      auto it = replies->by_symbol.find(request.param("query").value_or(""));
      return it == replies->by_symbol.end() ? fakes::Reply::json("[]") : it->second;
    });
    tolvane_core::jupiter::JupiterOptions options;
    options.rpm = 6000;
    options.base_url = http.url("/jup");
    jupiter = tolvane_core::jupiter::JupiterClient::create(std::move(options));
  }

  ~MarketTest() override {
    stop();
    runtime_.reset();
    std::error_code ignored;
    stdfs::remove_all(dir_, ignored);
  }

  stdfs::path watchlist() const { return dir_ / "data" / "watchlist.json"; }
  stdfs::path dir() const { return dir_; }

  // What the aggregator answers when searched for `symbol`.
  void search_answers(const std::string& symbol, fakes::Reply reply) {
    std::lock_guard lock(token_replies_->mutex);
    token_replies_->by_symbol[symbol] = std::move(reply);
  }

  // Another process saving the file. Its modification time is set apart from
  // every earlier one: two saves within one tick of the file system's clock
  // would otherwise share a time and the second could go unnoticed.
  void write_watchlist(const std::vector<market::Asset>& assets) {
    auto saved = market::save_watchlist(watchlist(), assets);
    ASSERT_TRUE(saved.has_value()) << saved.error().full();
    stdfs::last_write_time(watchlist(), stdfs::file_time_type::clock::now() + std::chrono::seconds(++writes_));
  }

  void start(market::MarketTiming timing = fast_timing()) {
    market::MarketOptions options;
    options.timing = timing;
    options.watchlist_file = watchlist_file ? *watchlist_file : watchlist();
    options.gate_api_url = http.url("/gate");
    options.start_feeds = scripted.starter();
    start_with(std::move(options));
  }

  void start_with(market::MarketOptions options) {
    auto [commands_tx, commands_rx] = rt::channel<market::MarketCmd>(market::COMMAND_CAPACITY);
    auto [snapshots_tx, snapshots_rx] = rt::watch_channel<model::MarketSnapshot>(model::MarketSnapshot{});
    commands = std::move(commands_tx);
    snapshots = std::move(snapshots_rx);
    runtime_.emplace(2, "market-test");
    boost::asio::co_spawn(
        runtime_->executor(),
        market::run_market(engine_settings.value_or(
                               tolvane_core::engine::EngineSettings::start_up(jupiter->quote_interval())),
                           jupiter, std::move(commands_rx), std::move(snapshots_tx), std::move(options)),
        [stopped = stopped_](std::exception_ptr error) {
          EXPECT_FALSE(error) << "run_market threw";
          stopped->store(true);
        });
  }

  void send(market::MarketCmd command) {
    auto sent = commands.try_send(std::move(command));
    EXPECT_TRUE(sent.has_value()) << sent.error().full();
  }

  // The first snapshot that satisfies `condition`; a failure (and the last
  // snapshot seen) when none does within the limit.
  template <class F>
  model::MarketSnapshot wait_for(F&& condition, std::string_view what, std::chrono::milliseconds limit = 10s) {
    model::MarketSnapshot last;
    const bool held = eventually(
        [&] {
          last = snapshots.get();
          return condition(last);
        },
        limit);
    EXPECT_TRUE(held) << "never saw: " << what;
    return last;
  }

  bool stopped() const { return stopped_->load(); }

  // Closes the command channel and waits for the actor to end.
  void stop() {
    commands = rt::Sender<market::MarketCmd>();
    if (!runtime_) return;
    EXPECT_TRUE(eventually([this] { return stopped(); })) << "the actor did not stop";
  }

  fakes::HttpServer http;
  ScriptedFeeds scripted;
  platform::log::Capture log;
  std::shared_ptr<tolvane_core::jupiter::JupiterClient> jupiter;
  rt::Sender<market::MarketCmd> commands;
  rt::WatchReceiver<model::MarketSnapshot> snapshots;
  std::optional<stdfs::path> watchlist_file;  // replaces watchlist() when set
  // Replaces the start-up settings when set.
  std::optional<tolvane_core::engine::EngineSettings> engine_settings;

 private:
  struct TokenReplies {
    std::mutex mutex;
    std::map<std::string, fakes::Reply> by_symbol;
  };
  stdfs::path dir_;
  std::shared_ptr<TokenReplies> token_replies_ = std::make_shared<TokenReplies>();
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  int writes_ = 0;
  // Last, so that it goes first: nothing of the actor outlives the members
  // above.
  std::optional<rt::Runtime> runtime_;
};

}  // namespace market_test
