// The whole path every quote takes, socket to engine: a loopback sender on a
// thread of its own pushes bursts of pre-encoded frames as fast as the socket
// takes them; the real WebSocket client, feed loop, feed-event channel and
// market actor, on the market-data runtime as the program builds it (two
// workers), carry them to the followed asset's engine. Each round ends when
// the market's snapshot shows the burst's last prices (each burst ends on
// prices no other frame carries, so they also prove nothing after them was
// lost or overtaken).
//
// Reported: the receiving side's CPU time per frame (the process's, less the
// sender threads', this thread's and the idle cost measured beforehand),
// frames per second of wall time, and the sender's CPU time per frame.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "bench/check.hpp"
#include "bench/loopback_sender.hpp"
#include "core/feeds/binance.hpp"
#include "core/feeds/bybit.hpp"
#include "core/feeds/feed.hpp"
#include "core/feeds/gate.hpp"
#include "core/feeds/mexc.hpp"
#include "core/feeds/okx.hpp"
#include "core/jupiter.hpp"
#include "core/market.hpp"
#include "core/market_data.hpp"
#include "core/watchlist.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tolvane_core;
namespace rt = platform::rt;
using feeds::Venue;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BURST = 200'000;

// Frame i's bid; the ask is a cent above. The last frame of burst b carries
// 200.01 + b / 100, a price no other frame has.
double bid_of(std::size_t i, std::size_t burst_index, std::size_t frames) {
  if (i + 1 == frames) return 200.01 + static_cast<double>(burst_index) / 100.0;
  return 100.0 + static_cast<double>((i * 7) % 5000) / 100.0;
}

std::string price(double p) { return fmt::format("{:.2f}", p); }

std::string binance_frame(std::size_t i, double bid) {
  return fmt::format(R"({{"u":{},"s":"SOLUSDT","b":"{}","B":"31.21000000","a":"{}","A":"40.66000000"}})",
                     400900217 + i, price(bid), price(bid + 0.01));
}

std::string bybit_frame(std::size_t i, double bid) {
  return fmt::format(
      R"({{"topic":"orderbook.1.SOLUSDT","type":"{}","ts":{},"data":{{"s":"SOLUSDT","b":[["{}","0.047"]],)"
      R"("a":[["{}","25.433"]],"u":{},"seq":{}}}}})",
      i == 0 ? "snapshot" : "delta", 1680673820717 + i, price(bid), price(bid + 0.01), 7003305 + i, 50193540681 + i);
}

std::string okx_frame(std::size_t i, double bid) {
  return fmt::format(
      R"({{"arg":{{"channel":"bbo-tbt","instId":"SOL-USDT"}},"data":[{{"asks":[["{}","727","0","22"]],)"
      R"("bids":[["{}","990","0","22"]],"ts":"{}"}}]}})",
      price(bid + 0.01), price(bid), 1651761120004 + i);
}

std::string gate_frame(std::size_t i, double bid) {
  return fmt::format(
      R"({{"time":1682689046,"time_ms":{},"channel":"spot.book_ticker","event":"update","result":{{"t":{},)"
      R"("u":{},"s":"SOL_USDT","b":"{}","B":"0.001","a":"{}","A":"10"}}}})",
      1682689046142 + i, 1682689046131 + i, 517377894 + i, price(bid), price(bid + 0.01));
}

// Protocol Buffers, the little MEXC's push needs.
void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
void field_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
  varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  varint(out, bytes.size());
  out += bytes;
}

std::string mexc_frame(std::size_t i, double bid) {
  std::string ticker;
  field_bytes(ticker, 1, price(bid));
  field_bytes(ticker, 2, "3.73485");
  field_bytes(ticker, 3, price(bid + 0.01));
  field_bytes(ticker, 4, "7.669875");
  std::string out;
  field_bytes(out, 1, "spot@public.aggre.bookTicker.v3.api.pb@100ms@SOLUSDT");
  field_bytes(out, 3, "SOLUSDT");
  varint(out, (6u << 3) | 0);
  varint(out, 1736412092433 + i);
  field_bytes(out, 315, ticker);
  return out;
}

template <class F>
void start_feed(market::FeedPorts& ports) {
  rt::spawn(ports.executor, feeds::run_feed(F{}, ports.symbols, ports.events));
}

struct Wire {
  Venue venue;
  const char* url_variable;
  void (*start)(market::FeedPorts&);
  std::string (*frame)(std::size_t, double);
  bool binary;
};

template <class F>
Wire wire(std::string (*frame)(std::size_t, double), bool binary = false) {
  return Wire{F::VENUE, F::URL_VARIABLE, start_feed<F>, frame, binary};
}

const Wire WIRES[] = {
    wire<feeds::binance::BinanceFeed>(binance_frame), wire<feeds::bybit::BybitFeed>(bybit_frame),
    wire<feeds::mexc::MexcFeed>(mexc_frame, true),    wire<feeds::gate::GateFeed>(gate_frame),
    wire<feeds::okx::OkxFeed>(okx_frame),
};

// Two bursts, played in turn, so that each round's last prices differ from
// the previous round's.
std::vector<std::string> bursts(const Wire& wire, std::size_t frames) {
  std::vector<std::string> out(2);
  for (std::size_t b = 0; b < 2; ++b) {
    out[b].reserve(frames * 240);
    for (std::size_t i = 0; i < frames; ++i) bench::append_frame(out[b], wire.frame(i, bid_of(i, b, frames)), wire.binary);
  }
  return out;
}

// The market-data thread following `assets` (SOL first, the one the
// snapshots detail), fed by the venues' senders.
class Market {
 public:
  Market(std::vector<const Wire*> wires, std::size_t frames, std::vector<std::string> assets = {"SOL"},
         std::chrono::milliseconds snapshot_period = 5ms) {
    for (const Wire* wire : wires) {
      senders_.push_back(std::make_unique<bench::LoopbackSender>(bursts(*wire, frames)));
      ::setenv(wire->url_variable, senders_.back()->url().c_str(), 1);
    }
    std::string dir = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    std::vector<market::Asset> records;
    for (auto& asset : assets) records.push_back(market::Asset{std::move(asset), std::nullopt});
    (void)market::save_watchlist(dir_ / "watchlist.json", records);

    jupiter::JupiterOptions jupiter_options;
    jupiter_options.base_url = "http://127.0.0.1:9";
    auto jupiter = jupiter::JupiterClient::create(std::move(jupiter_options));
    market::MarketOptions options;
    options.timing.snapshot_period = snapshot_period;
    options.watchlist_file = dir_ / "watchlist.json";
    options.gate_api_url = "http://127.0.0.1:9";
    options.start_feeds = [wires](market::FeedPorts ports) {
      for (const Wire* wire : wires) wire->start(ports);
    };
    auto [commands_tx, commands_rx] = rt::channel<market::MarketCmd>(market::COMMAND_CAPACITY);
    auto [snapshots_tx, snapshots_rx] = rt::watch_channel<model::MarketSnapshot>(model::MarketSnapshot{});
    commands_ = std::move(commands_tx);
    snapshots_ = std::move(snapshots_rx);
    thread_ = std::thread([settings = engine::EngineSettings::start_up(jupiter->quote_interval()), jupiter,
                           commands = std::move(commands_rx), snapshots = std::move(snapshots_tx),
                           options = std::move(options)]() mutable {
      market_data::run_market_data_thread(std::move(settings), std::move(jupiter), std::move(commands),
                                          std::move(snapshots), std::move(options));
    });
  }

  ~Market() {
    commands_ = rt::Sender<market::MarketCmd>();
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::vector<std::unique_ptr<bench::LoopbackSender>>& senders() { return senders_; }

  std::chrono::nanoseconds sender_cpu() const {
    std::chrono::nanoseconds total{0};
    for (const auto& sender : senders_) total += sender->cpu();
    return total;
  }

  // The CPU time of the receiving side so far: the process's, less the
  // senders' and the calling thread's.
  std::chrono::nanoseconds receiving_cpu() const { return bench::process_cpu() - bench::thread_cpu() - sender_cpu(); }

  model::MarketSnapshot snapshot() const { return snapshots_.get(); }

  // Whether every venue's row shows bid within `limit`.
  bool wait_for_bid(const std::vector<const Wire*>& wires, double bid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const model::MarketSnapshot snapshot = snapshots_.get();
      bool all = !snapshot.detail.venues.empty();
      for (const Wire* wire : wires) {
        if (!all) break;
        const auto& row = snapshot.detail.venues.at(feeds::index(wire->venue));
        all = row.bid && std::abs(*row.bid - bid) < 1e-9 && row.ask && std::abs(*row.ask - (bid + 0.01)) < 1e-9;
      }
      if (all) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(200us);
    }
  }

 private:
  std::vector<std::unique_ptr<bench::LoopbackSender>> senders_;
  std::filesystem::path dir_;
  rt::Sender<market::MarketCmd> commands_;
  rt::WatchReceiver<model::MarketSnapshot> snapshots_;
  std::thread thread_;
};

void run(benchmark::State& state, std::vector<const Wire*> wires) {
  platform::log::init(platform::log::Options{.default_filter = "error"});
  const std::size_t frames = BURST;
  Market market(wires, frames);
  for (auto& sender : market.senders()) {
    bench::check(state, sender->wait_connected(10s), "a feed never connected");
  }
  std::size_t round = 0;
  auto play = [&] {
    // The senders' threads write at once; the last of them to finish is
    // waited for, then the engine.
    std::vector<std::thread> players;
    for (auto& sender : market.senders()) {
      players.emplace_back([&sender, &state] { bench::check(state, sender->play(), "the feed's connection dropped"); });
    }
    for (auto& player : players) player.join();
    const double last_bid = bid_of(frames - 1, round++ % 2, frames);
    bench::check(state, market.wait_for_bid(wires, last_bid, 20s),
                 fmt::format("the engine never showed the last frame's bid {:.2f}", last_bid));
  };
  play();  // warms up

  // What the market side costs doing nothing (its snapshot timer, the
  // senders polling their sockets), to be taken out below.
  const auto idle_wall_start = Clock::now();
  const auto idle_start = market.receiving_cpu();
  std::this_thread::sleep_for(500ms);
  const auto idle_cpu = market.receiving_cpu() - idle_start;
  const double idle_share = std::chrono::duration<double>(idle_cpu).count() /
                            std::chrono::duration<double>(Clock::now() - idle_wall_start).count();

  const auto wall_start = Clock::now();
  const auto receiving_start = market.receiving_cpu();
  const auto sender_start = market.sender_cpu();
  for (auto _ : state) play();
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  const auto sender = market.sender_cpu() - sender_start;
  const double received =
      std::chrono::duration<double>(market.receiving_cpu() - receiving_start).count() - idle_share * wall;
  const auto total_frames = static_cast<double>(state.iterations() * frames * wires.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(total_frames));
  state.counters["recv_cpu_us_per_frame"] = received / total_frames * 1e6;
  state.counters["sender_cpu_us_per_frame"] = std::chrono::duration<double>(sender).count() / total_frames * 1e6;
  state.counters["frames_per_s"] = total_frames / wall;
  state.counters["idle_cpu_share"] = idle_share;
}

void BinanceSocketToEngine(benchmark::State& state) { run(state, {&WIRES[0]}); }
BENCHMARK(BinanceSocketToEngine)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void FiveVenuesSocketToEngine(benchmark::State& state) {
  std::vector<const Wire*> wires;
  for (const Wire& wire : WIRES) wires.push_back(&wire);
  run(state, wires);
}
BENCHMARK(FiveVenuesSocketToEngine)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the market side costs with five assets followed on five connected
// venues and no traffic, at the production snapshot period: the share of one
// core over each second of wall time.
void IdleFiveAssets(benchmark::State& state) {
  platform::log::init(platform::log::Options{.default_filter = "error"});
  std::vector<const Wire*> wires;
  for (const Wire& wire : WIRES) wires.push_back(&wire);
  Market market(wires, 1, {"SOL", "BTC", "ETH", "XRP", "DOGE"}, market::MarketTiming{}.snapshot_period);
  for (auto& sender : market.senders()) {
    bench::check(state, sender->wait_connected(10s), "a feed never connected");
  }
  std::this_thread::sleep_for(500ms);  // the subscriptions are out, the first snapshots made
  double share = 0;
  for (auto _ : state) {
    const auto wall_start = Clock::now();
    const auto start = market.receiving_cpu();
    std::this_thread::sleep_for(1s);
    const auto cpu = market.receiving_cpu() - start;
    share = std::chrono::duration<double>(cpu).count() / std::chrono::duration<double>(Clock::now() - wall_start).count();
  }
  const model::MarketSnapshot snapshot = market.snapshot();
  bench::check(state, snapshot.assets.size() == 5, fmt::format("{} assets followed", snapshot.assets.size()));
  for (const Wire* wire : wires) {
    bench::check(state, snapshot.detail.venues.at(feeds::index(wire->venue)).connection == feeds::FeedStatus::Connected,
                 fmt::format("{} is not connected", feeds::display_name(wire->venue)));
  }
  state.counters["core_percent"] = share * 100;
}
BENCHMARK(IdleFiveAssets)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
