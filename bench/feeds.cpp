// Frames per second through each venue's parser on one core, with the
// exchanges' own messages. The feeds must keep up with a busy stream of many
// pairs while leaving the core to the rest of the market side.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/check.hpp"

#include "core/feeds/binance.hpp"
#include "core/feeds/bybit.hpp"
#include "core/feeds/gate.hpp"
#include "core/feeds/mexc.hpp"
#include "core/feeds/okx.hpp"

namespace {

using namespace tolvane_core::feeds;

// The quote every timed parse gave must be the frame's.
void check_quote(benchmark::State& state, const std::optional<ParsedQuote>& got, std::string_view instrument, double bid,
                 double ask) {
  // Prices are compared exactly, so a parser that rounds to a neighbouring double fails. The
  // message is built even when the check holds, which is why this runs after the timed loop.
  bench::check(state, got && got->instrument == instrument && got->bid == bid && got->ask == ask,
               got ? fmt::format("parsed {} {} / {}", got->instrument, got->bid, got->ask) : "no quote");
}

// The feed comes in by reference, so whatever state the caller has primed it with is still there
// for the timed parses.
template <class Feed>
void parse_text_frames(benchmark::State& state, Feed& feed, std::string_view frame, std::string_view instrument,
                       double bid, double ask) {
  // Lives outside the loop so that the last parse's result is left for the check.
  std::optional<ParsedQuote> got;
  for (auto _ : state) {
    got = feed.parse_text(frame);
    benchmark::DoNotOptimize(got);
  }
  check_quote(state, got, instrument, bid, ask);
  // One item is one frame, so the items per second printed are frames per second.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

void Binance(benchmark::State& state) {
  binance::BinanceFeed feed;
  parse_text_frames(state, feed,
                    R"({"u":400900217,"s":"BNBUSDT","b":"25.35190000","B":"31.21000000","a":"25.36520000","A":"40.66000000"})",
                    "BNBUSDT", 25.3519, 25.3652);
}
BENCHMARK(Binance);

void Bybit(benchmark::State& state) {
  bybit::BybitFeed feed;
  // The timed delta has an empty ask list, so the expected ask of 28552.10 can only come from this
  // snapshot. Parsing it first, outside the loop, gives the feed that side of the book.
  feed.parse_text(
      R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","ts":1680673820717,"data":{"s":"BTCUSDT","b":[["28552.00","0.047"]],"a":[["28552.10","25.433"]],"u":7003305,"seq":50193540681}})");
  parse_text_frames(
      state, feed,
      R"({"topic":"orderbook.1.BTCUSDT","type":"delta","ts":1680673821137,"data":{"s":"BTCUSDT","b":[["28552.00","0.012"]],"a":[],"u":7003306,"seq":50193543147}})",
      "BTCUSDT", 28552.00, 28552.10);
}
BENCHMARK(Bybit);

void Mexc(benchmark::State& state) {
  // Static storage keeps the array from being rebuilt on each call, and the span below only points
  // into it.
  static constexpr std::uint8_t frame[] = {
      0x0a, 0x34, 0x73, 0x70, 0x6f, 0x74, 0x40, 0x70, 0x75, 0x62, 0x6c, 0x69, 0x63, 0x2e, 0x61, 0x67,
      0x67, 0x72, 0x65, 0x2e, 0x62, 0x6f, 0x6f, 0x6b, 0x54, 0x69, 0x63, 0x6b, 0x65, 0x72, 0x2e, 0x76,
      0x33, 0x2e, 0x61, 0x70, 0x69, 0x2e, 0x70, 0x62, 0x40, 0x31, 0x30, 0x30, 0x6d, 0x73, 0x40, 0x42,
      0x54, 0x43, 0x55, 0x53, 0x44, 0x54, 0x1a, 0x07, 0x42, 0x54, 0x43, 0x55, 0x53, 0x44, 0x54, 0x30,
      0x91, 0xb0, 0xe7, 0xd1, 0xc4, 0x32, 0xda, 0x13, 0x27, 0x0a, 0x08, 0x39, 0x33, 0x33, 0x38, 0x37,
      0x2e, 0x32, 0x38, 0x12, 0x07, 0x33, 0x2e, 0x37, 0x33, 0x34, 0x38, 0x35, 0x1a, 0x08, 0x39, 0x33,
      0x33, 0x38, 0x37, 0x2e, 0x32, 0x39, 0x22, 0x08, 0x37, 0x2e, 0x36, 0x36, 0x39, 0x38, 0x37, 0x35};
  mexc::MexcFeed feed;
  const std::span<const std::uint8_t> bytes(frame);
  std::optional<ParsedQuote> got;
  for (auto _ : state) {
    // This feed is driven through parse_binary, so the shared text helper doesn't fit and its loop
    // is repeated here with the same check and counters.
    got = feed.parse_binary(bytes);
    benchmark::DoNotOptimize(got);
  }
  // These expectations belong to the bytes above; change the frame and they must change with it.
  check_quote(state, got, "BTCUSDT", 93387.28, 93387.29);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(Mexc);

void Gate(benchmark::State& state) {
  gate::GateFeed feed;
  parse_text_frames(
      state, feed,
      R"({"time":1682689046,"time_ms":1682689046142,"channel":"spot.book_ticker","event":"update","result":{"t":1682689046131,"u":517377894,"s":"ETC_ETH","b":"0.010326","B":"0.001","a":"0.010366","A":"10"}})",
      "ETC_ETH", 0.010326, 0.010366);
}
BENCHMARK(Gate);

void Okx(benchmark::State& state) {
  okx::OkxFeed feed;
  // The frame lists asks before bids, while the helper takes the bid first: 38632.3 is from "bids"
  // and 38632.4 from "asks". The instrument must come back whole, suffix included.
  parse_text_frames(
      state, feed,
      R"({"arg":{"channel":"bbo-tbt","instId":"BTC-USDT-SWAP"},"data":[{"asks":[["38632.4","727","0","22"]],"bids":[["38632.3","990","0","22"]],"ts":"1651761120004"}]})",
      "BTC-USDT-SWAP", 38632.3, 38632.4);
}
BENCHMARK(Okx);

}  // namespace
