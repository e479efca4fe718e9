// Quotes per second through the whole feed loop on one connection: a loopback
// sender on a thread of its own plays bursts of OKX pushes, the loop reads,
// parses and maps each one and hands it to the feed-event channel, where a
// consumer on the market runtime takes it. The second argument is the
// runtime's worker count (the market runs two). Each burst ends on a price no
// other push carries, and the consumer checks that the last quote of a round
// is that one and that every quote arrived.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/check.hpp"
#include "bench/loopback_sender.hpp"
#include "core/feeds/feed.hpp"
#include "core/feeds/okx.hpp"
#include "core/market.hpp"
#include "platform/log/log.hpp"
#include "platform/net/websocket.hpp"
#include "platform/rt/runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = platform::rt;
using namespace tolvane_core::feeds;
using SymbolList = std::vector<Symbol>;

constexpr std::size_t BURST = 100'000;

// Push i's bid (the ask is a cent above); the last push of burst b bids
// 200.01 + b / 100.
double bid_of(std::size_t i, std::size_t burst_index) {
  if (i + 1 == BURST) return 200.01 + static_cast<double>(burst_index) / 100.0;
  return 100.0 + static_cast<double>((i * 7) % 5000) / 100.0;
}

std::string push(double bid) {
  return fmt::format(R"({{"arg":{{"channel":"bbo-tbt","instId":"AAA-USDT"}},"data":[{{"asks":[["{:.2f}","415","0","13"]],)"
                     R"("bids":[["{:.2f}","256","0","12"]],"ts":"1597026383085","seqId":123456}}]}})",
                     bid + 0.01, bid);
}

std::vector<std::string> bursts() {
  std::vector<std::string> out(2);
  for (std::size_t b = 0; b < 2; ++b) {
    for (std::size_t i = 0; i < BURST; ++i) bench::append_frame(out[b], push(bid_of(i, b)));
  }
  return out;
}

// What the receiving end has seen, and the last frame's text or quote.
struct Tally {
  std::mutex mutex;
  std::condition_variable reached;
  std::size_t count = 0;  // guarded by mutex
  double last_bid = 0;    // guarded by mutex
  std::string last_text;  // guarded by mutex
  std::atomic<std::size_t> target{0};

  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return reached.wait_for(lock, 20s, [&] { return count >= n; });
  }
  void report(std::size_t n, double bid, std::string text = {}) {
    {
      std::lock_guard lock(mutex);
      count = n;
      last_bid = bid;
      last_text = std::move(text);
    }
    reached.notify_all();
  }
};

// Receiving CPU per frame: the process's, less this thread's and the
// sender's.
class CpuMeter {
 public:
  explicit CpuMeter(const bench::LoopbackSender& sender)
      : sender_(sender), process_(bench::process_cpu()), own_(bench::thread_cpu()), sent_(sender.cpu()) {}

  void report(benchmark::State& state, std::size_t frames) const {
    const auto sender = sender_.cpu() - sent_;
    const auto received = bench::process_cpu() - process_ - (bench::thread_cpu() - own_) - sender;
    const auto n = static_cast<double>(frames);
    state.counters["recv_cpu_us_per_frame"] = std::chrono::duration<double, std::micro>(received).count() / n;
    state.counters["sender_cpu_us_per_frame"] = std::chrono::duration<double, std::micro>(sender).count() / n;
    state.counters["frames_per_second"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  }

 private:
  const bench::LoopbackSender& sender_;
  std::chrono::nanoseconds process_;
  std::chrono::nanoseconds own_;
  std::chrono::nanoseconds sent_;
};

asio::awaitable<void> consume(rt::Receiver<FeedEvent> events, std::shared_ptr<Tally> tally) {
  std::size_t quotes = 0;
  for (;;) {
    auto event = events.try_recv();
    if (!event) {
      auto recv = events.recv();
      event = co_await std::move(recv);
    }
    if (!event) co_return;
    const auto* quote = std::get_if<QuoteEvent>(&*event);
    if (quote == nullptr) continue;
    ++quotes;
    if (quotes >= tally->target.load(std::memory_order_relaxed)) tally->report(quotes, quote->quote.bid);
  }
}

void OkxQuotesThroughTheLoop(benchmark::State& state) {
  // The loop's one line at the end ("OKX closed the connection") is noise here.
  platform::log::init(platform::log::Options{.default_filter = "error"});
  bench::LoopbackSender sender(bursts());
  ::setenv(okx::OkxFeed::URL_VARIABLE, sender.url().c_str(), 1);

  rt::Runtime runtime(static_cast<std::size_t>(state.range(0)), "bench-feed");
  auto [events_in, events] = rt::channel<FeedEvent>(tolvane_core::market::FEED_EVENT_CAPACITY);
  auto [symbols, symbols_out] = rt::watch_channel(SymbolList{make_symbol("AAA")});
  auto tally = std::make_shared<Tally>();
  asio::co_spawn(runtime.executor(), consume(std::move(events), tally), asio::detached);
  asio::co_spawn(runtime.executor(), run_feed(okx::OkxFeed{}, std::move(symbols_out), std::move(events_in)),
                 asio::detached);
  bench::check(state, sender.wait_connected(10s), "the feed never connected");

  std::size_t round = 0;
  auto play = [&] {
    const std::size_t expected = (round + 1) * BURST;
    tally->target.store(expected);
    bench::check(state, sender.play(), "the connection dropped");
    bench::check(state, tally->wait_for(expected), "not every quote arrived");
    std::lock_guard lock(tally->mutex);
    bench::check(state, tally->count == expected && std::abs(tally->last_bid - bid_of(BURST - 1, round % 2)) < 1e-9,
                 fmt::format("round {}: {} quotes, the last bidding {}", round, tally->count, tally->last_bid));
    ++round;
  };
  play();  // the subscription is in, the loop warm
  const CpuMeter meter(sender);
  for (auto _ : state) play();
  meter.report(state, state.iterations() * BURST);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BURST));
}
BENCHMARK(OkxQuotesThroughTheLoop)->Arg(2)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bursts read by one coroutine straight from the WebSocket client,
// nothing else done with them: the ceiling the loop works under. The loop
// reads in batches; frame by frame shows what a batch saves.
asio::awaitable<void> read_alone(std::string url, bool batches, std::shared_ptr<Tally> tally) {
  auto executor = co_await asio::this_coro::executor;
  auto connect = platform::net::ws_connect(executor, std::move(url));
  auto connected = co_await std::move(connect);
  if (!connected) co_return;
  auto& ws = **connected;
  std::size_t frames = 0;
  platform::net::WsBatch storage;
  for (;;) {
    const std::size_t target = tally->target.load(std::memory_order_relaxed);
    if (batches) {
      auto got = co_await ws.read_batch(std::move(storage));
      if (!got) co_return;
      frames += got->size();
      if (frames >= target) tally->report(frames, 0, std::string(got->back().data));
      storage = std::move(*got);
    } else {
      auto frame = co_await ws.read();
      if (!frame) co_return;
      ++frames;
      if (frames >= target) tally->report(frames, 0, frame->data);
    }
  }
}

void WebSocketClientAlone(benchmark::State& state) {
  const std::vector<std::string> encoded = bursts();
  bench::LoopbackSender sender(encoded);
  rt::Runtime runtime(static_cast<std::size_t>(state.range(0)), "bench-feed");
  auto tally = std::make_shared<Tally>();
  const bool batches = state.range(1) != 0;
  asio::co_spawn(runtime.executor(), read_alone(sender.url(), batches, tally), asio::detached);
  bench::check(state, sender.wait_connected(10s), "the client never connected");
  std::size_t round = 0;
  auto play = [&] {
    const std::size_t expected = (round + 1) * BURST;
    tally->target.store(expected);
    bench::check(state, sender.play(), "the connection dropped");
    bench::check(state, tally->wait_for(expected), "not every frame arrived");
    std::lock_guard lock(tally->mutex);
    bench::check(state, tally->count == expected && tally->last_text == push(bid_of(BURST - 1, round % 2)),
                 fmt::format("round {}: {} frames, the last one {}", round, tally->count, tally->last_text));
    ++round;
  };
  play();
  const CpuMeter meter(sender);
  for (auto _ : state) play();
  meter.report(state, state.iterations() * BURST);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BURST));
}
// The first argument: the runtime's workers; the second: 1 to read in
// batches, 0 frame by frame.
BENCHMARK(WebSocketClientAlone)
    ->Args({2, 0})
    ->Args({1, 0})
    ->Args({2, 1})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
