// Quotes per second through the whole feed loop on one connection: a loopback
// exchange plays a burst of OKX pushes, the loop reads, parses and maps each
// one and hands it to the feed-event channel, where a consumer on the market
// runtime takes it. Each round follows the other of two pairs, whose
// subscribe message makes the exchange play that pair's burst. The second
// argument is the runtime's worker count (the market runs two).
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/feeds/feed.hpp"
#include "core/feeds/okx.hpp"
#include "core/market.hpp"
#include "platform/log/log.hpp"
#include "platform/net/websocket.hpp"
#include "platform/rt/runtime.hpp"
#include "tests/fakes/ws_exchange.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = platform::rt;
using namespace tolvane_core::feeds;
using SymbolList = std::vector<Symbol>;

struct Tally {
  std::mutex mutex;
  std::condition_variable reached;
  std::size_t quotes = 0;  // guarded by mutex
  std::atomic<std::size_t> target{0};

  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    reached.wait(lock, [&] { return quotes >= n; });
  }
};

asio::awaitable<void> consume(rt::Receiver<FeedEvent> events, std::shared_ptr<Tally> tally) {
  std::size_t quotes = 0;
  for (;;) {
    // Drains what is queued before waiting, as the market actor does not
    // need a round through the executor for every event.
    auto event = events.try_recv();
    if (!event) {
      auto recv = events.recv();
      event = co_await std::move(recv);
    }
    if (!event) co_return;
    if (!std::holds_alternative<QuoteEvent>(*event)) continue;
    ++quotes;
    if (quotes >= tally->target.load(std::memory_order_relaxed)) {
      {
        std::lock_guard lock(tally->mutex);
        tally->quotes = quotes;
      }
      tally->reached.notify_all();
    }
  }
}

std::string push(std::string_view instrument) {
  return fmt::format(R"({{"arg":{{"channel":"bbo-tbt","instId":"{}"}},"data":[{{"asks":[["8476.98","415","0","13"]],)"
                     R"("bids":[["8476.97","256","0","12"]],"ts":"1597026383085","seqId":123456}}]}})",
                     instrument);
}

void OkxQuotesThroughTheLoop(benchmark::State& state) {
  const auto burst = static_cast<std::size_t>(state.range(0));
  // The loop's one line at the end ("OKX closed the connection") is noise here.
  platform::log::init(platform::log::Options{.default_filter = "error"});
  fakes::WsExchange exchange;
  ::setenv(okx::OkxFeed::URL_VARIABLE, exchange.url().c_str(), 1);
  for (const char* instrument : {"AAA-USDT", "BBB-USDT"}) {
    std::vector<fakes::WsMessage> frames(burst, fakes::WsMessage::text(push(instrument)));
    exchange.reply_when(fakes::text_is(okx::OkxFeed::subscribe_message(instrument)), std::move(frames));
  }

  rt::Runtime runtime(static_cast<std::size_t>(state.range(1)), "bench-feed");
  auto [events_in, events] = rt::channel<FeedEvent>(tolvane_core::market::FEED_EVENT_CAPACITY);
  auto [symbols, symbols_out] = rt::watch_channel(SymbolList{});
  auto tally = std::make_shared<Tally>();
  asio::co_spawn(runtime.executor(), consume(std::move(events), tally), asio::detached);
  asio::co_spawn(runtime.executor(), run_feed(okx::OkxFeed{}, std::move(symbols_out), std::move(events_in)),
                 asio::detached);
  const Symbol pairs[] = {make_symbol("AAA"), make_symbol("BBB")};

  std::size_t expected = 0;
  std::size_t round = 0;
  auto play = [&] {
    expected += burst;
    tally->target.store(expected);
    (void)symbols.send(SymbolList{pairs[round++ % 2]});
    tally->wait_for(expected);
  };
  play();  // connects and warms up
  for (auto _ : state) play();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
  state.counters["quotes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * burst), benchmark::Counter::kIsRate);
}
BENCHMARK(OkxQuotesThroughTheLoop)->Args({10'000, 2})->Args({10'000, 1})->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bursts read by one coroutine straight from the WebSocket client,
// nothing else done with them: the ceiling the loop works under. Each value
// received on `rounds` asks for one more burst. The loop reads in batches;
// frame by frame shows what a batch saves.
asio::awaitable<void> read_alone(std::string url, std::size_t burst, bool batches, rt::Receiver<std::size_t> rounds,
                                 std::shared_ptr<Tally> tally) {
  auto executor = co_await asio::this_coro::executor;
  auto connect = platform::net::ws_connect(executor, std::move(url));
  auto connected = co_await std::move(connect);
  if (!connected) co_return;
  auto& ws = **connected;
  std::size_t frames = 0;
  for (;;) {
    auto next = rounds.recv();
    auto round = co_await std::move(next);
    if (!round) co_return;
    auto subscribe = ws.send_text(okx::OkxFeed::subscribe_message(*round % 2 ? "BBB-USDT" : "AAA-USDT"));
    co_await std::move(subscribe);
    for (std::size_t i = 0; i < burst;) {
      if (batches) {
        auto got = co_await ws.read_batch();
        if (!got) co_return;
        i += got->size();
      } else {
        auto frame = co_await ws.read();
        if (!frame) co_return;
        ++i;
      }
    }
    frames += burst;
    {
      std::lock_guard lock(tally->mutex);
      tally->quotes = frames;
    }
    tally->reached.notify_all();
  }
}

void WebSocketClientAlone(benchmark::State& state) {
  const auto burst = static_cast<std::size_t>(state.range(0));
  fakes::WsExchange exchange;
  for (const char* instrument : {"AAA-USDT", "BBB-USDT"}) {
    std::vector<fakes::WsMessage> frames(burst, fakes::WsMessage::text(push(instrument)));
    exchange.reply_when(fakes::text_is(okx::OkxFeed::subscribe_message(instrument)), std::move(frames));
  }
  rt::Runtime runtime(static_cast<std::size_t>(state.range(1)), "bench-feed");
  auto [rounds_in, rounds] = rt::channel<std::size_t>(1);
  auto tally = std::make_shared<Tally>();
  const bool batches = state.range(2) != 0;
  asio::co_spawn(runtime.executor(), read_alone(exchange.url(), burst, batches, std::move(rounds), tally),
                 asio::detached);
  std::size_t round = 0;
  auto play = [&] {
    (void)rounds_in.try_send(round++);
    tally->wait_for(round * burst);
  };
  play();  // connects and warms up
  for (auto _ : state) play();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
}
// The third argument: 1 to read in batches, 0 frame by frame.
BENCHMARK(WebSocketClientAlone)
    ->Args({10'000, 2, 0})
    ->Args({10'000, 1, 0})
    ->Args({10'000, 2, 1})
    ->Args({10'000, 1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
