// What the fuzz programs share: a check that ends the run with a message
// (libFuzzer keeps the input as a crash), the input as text, and the split
// of one input into several frames or lines.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <string_view>
#include <vector>

#include "core/engine.hpp"
#include "core/model.hpp"
#include "core/feeds/types.hpp"
#include "platform/log/log.hpp"

#define FUZZ_CHECK(condition, ...)                                   \
  do {                                                               \
    if (!(condition)) {                                              \
      std::fprintf(stderr, "fuzz check failed: %s: ", #condition);   \
      std::fprintf(stderr, __VA_ARGS__);                             \
      std::fprintf(stderr, "\n");                                    \
      std::abort();                                                  \
    }                                                                \
  } while (false)

namespace fuzz {

// No log lines: the market's engine logs every connection it is told of,
// which would cost more than the parsing under test. Set up before the first
// input, whatever TOLVANE_LOG says.
inline const bool QUIET = [] {
  ::unsetenv("TOLVANE_LOG");
  platform::log::init(platform::log::Options{.default_filter = "off", .to_stderr = true});
  return true;
}();

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte: a sequence of frames for a parser that
// keeps state from one frame to the next. An input without NUL is one frame.
inline std::vector<std::string_view> frames_of(std::string_view input) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t end = input.find('\0');
    out.push_back(input.substr(0, end));
    if (end == std::string_view::npos) return out;
    input.remove_prefix(end + 1);
  }
}

// A quote as the feed loop hands it to the market: whatever the parser let
// through, what the market shows of that venue is a finite price above zero,
// a finite spread, and a network delay that did not overflow.
inline void check_quote_reaches_the_market(tolvane_core::feeds::Venue venue, const tolvane_core::feeds::ParsedQuote& q) {
  namespace feeds = tolvane_core::feeds;
  namespace engine = tolvane_core::engine;
  const auto now = std::chrono::steady_clock::now();
  engine::AssetEngine market(engine::EngineSettings::start_up(std::chrono::seconds(6)));
  market.on_feed_event(feeds::StatusEvent{feeds::FeedStatus::Connected, venue}, now);
  feeds::VenueQuote quote;
  quote.network_ms = feeds::network_delay_ms(1'700'000'000'000, q.exchange_ms);
  quote.received = now;
  quote.bid = q.bid;
  quote.ask = q.ask;
  quote.venue = venue;
  market.on_feed_event(feeds::QuoteEvent{quote, feeds::make_symbol(q.instrument)}, now);
  const auto detail = market.detail(now);
  for (const auto& row : detail.venues) {
    if (row.bid) FUZZ_CHECK(std::isfinite(*row.bid) && *row.bid > 0.0, "bid %g", *row.bid);
    if (row.ask) FUZZ_CHECK(std::isfinite(*row.ask) && *row.ask > 0.0, "ask %g", *row.ask);
    if (row.spread_bps) FUZZ_CHECK(std::isfinite(*row.spread_bps), "spread %g", *row.spread_bps);
  }
}

// Every frame of the input through one parser of a text venue, in order.
template <class Feed>
void fuzz_text_feed(const std::uint8_t* data, std::size_t size) {
  Feed feed;
  for (std::string_view frame : frames_of(text_of(data, size))) {
    if (auto quote = feed.parse_text(frame)) check_quote_reaches_the_market(Feed::VENUE, *quote);
  }
}

}  // namespace fuzz
