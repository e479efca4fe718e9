/*
 * Checks what the venue feeds share: timing defaults, reconnect waits, the millisecond clock and
 * the bookkeeping of subscriptions. The subscription tests wrap a feed in a VenueAdapter and hand
 * it to subscribe_new with a list of symbols and a map from instrument to symbol. That map is
 * carried from call to call and decides what counts as new. CountingFeed takes the place of a real
 * venue so that a test can tell whether it was asked at all.
 */
#include "core/feeds/feed.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/feeds/binance.hpp"
#include "core/feeds/okx.hpp"

namespace tolvane_core::feeds {
namespace {

using namespace std::chrono_literals;

TEST(NoDataText, NamesTheAllowanceInTheShortDurationForm) {
  EXPECT_EQ(no_data_text(FeedTiming{}.read_allowance), "no data for 15s");
  EXPECT_EQ(no_data_text(150ms), "no data for 150ms");
}

TEST(FeedTiming, ProductionDefaults) {
  const FeedTiming timing;
  EXPECT_EQ(timing.first_backoff, 1s);
  EXPECT_EQ(timing.max_backoff, 30s);
  EXPECT_EQ(timing.backoff_reset_after, 30s);
  EXPECT_EQ(timing.read_allowance, 15s);
  EXPECT_EQ(timing.keep_alive, 10s);
  // The keep-alive's answer must arrive well inside the read allowance.
  EXPECT_LT(timing.keep_alive, timing.read_allowance);
}

TEST(Backoff, DoublesFromOneSecondUpToThirty) {
  Backoff backoff{FeedTiming{}};
  std::vector<std::chrono::milliseconds> waits;
  // Connections of zero length never reach the reset, so the waits show pure doubling: after 16s
  // the next would be 32s, which the cap cuts to 30s.
  for (int i = 0; i < 8; ++i) waits.push_back(backoff.after_connection(0s));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

TEST(Backoff, StartsAgainAfterAConnectionOfMoreThanThirtySeconds) {
  Backoff backoff{FeedTiming{}};
  for (int i = 0; i < 5; ++i) backoff.after_connection(1s);
  // The five short connections used up 1s to 16s; the long one brings the wait back to 1s, and
  // doubling goes on from there.
  EXPECT_EQ(backoff.after_connection(31s), 1s);
  EXPECT_EQ(backoff.after_connection(2s), 2s);
}

TEST(Backoff, ExactlyThirtySecondsDoesNotCount) {
  Backoff backoff{FeedTiming{}};
  backoff.after_connection(0s);
  backoff.after_connection(0s);
  // The third wait is still 4s because the limit must be exceeded, not just reached; one
  // nanosecond more resets it.
  EXPECT_EQ(backoff.after_connection(30s), 4s);
  EXPECT_EQ(backoff.after_connection(30s + 1ns), 1s);
}

TEST(UnixNowMs, ReadsTheSystemClock) {
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto now = unix_now_ms();
  EXPECT_GE(now, before);
  // The wide margin tolerates a slow machine yet still catches a wrong unit: seconds would fall
  // below `before`, microseconds far above it.
  EXPECT_LT(now, before + 60'000);
}

// A venue that counts how often it is asked for subscribe messages.
struct CountingFeed : VenueBase<CountingFeed> {
  static constexpr Venue VENUE = Venue::Gate;
  static constexpr std::string_view DEFAULT_URL = "ws://127.0.0.1:1/";
  static constexpr const char* URL_VARIABLE = "TOLVANE_TEST_UNUSED_URL";
  static std::string instrument(std::string_view symbol) { return std::string(symbol) + "_USDT"; }
  static std::string subscribe_message(std::string_view instrument) { return "sub " + std::string(instrument); }
  std::vector<std::string> subscribe(std::span<const std::string> instruments) const {
    ++*calls;
    return VenueBase<CountingFeed>::subscribe(instruments);
  }
  // Shared, so that the copy of the feed inside the adapter counts into the same number the test
  // reads.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
};

TEST(SubscribeNew, SubscribesEachNewInstrumentOnceInListOrder) {
  CountingFeed feed;
  auto calls = feed.calls;
  detail::VenueAdapter<CountingFeed> venue(feed);
  detail::Subscriptions subscribed;
  const Symbol sol = make_symbol("SOL");
  const Symbol btc = make_symbol("BTC");

  // SOL stands twice in the list but must give one message and one map entry.
  const std::vector<Symbol> first{sol, btc, sol};
  EXPECT_EQ(detail::subscribe_new(venue, subscribed, first),
            (std::vector<std::string>{"sub SOL_USDT", "sub BTC_USDT"}));
  ASSERT_EQ(subscribed.size(), 2u);
  // The very shared text of the list, not a copy.
  EXPECT_EQ(subscribed.at("SOL_USDT").get(), sol.get());
  EXPECT_EQ(*calls, 1);

  const std::vector<Symbol> same{btc, sol};
  EXPECT_TRUE(detail::subscribe_new(venue, subscribed, same).empty());
  EXPECT_EQ(*calls, 1) << "nothing new: the venue is not asked";

  // Dropping an entry makes its instrument new again; BTC stays in the map and is not repeated.
  subscribed.erase("SOL_USDT");
  EXPECT_EQ(detail::subscribe_new(venue, subscribed, same), (std::vector<std::string>{"sub SOL_USDT"}));
}

TEST(SubscribeNew, BinanceSubscribesAllNewInstrumentsInOneMessage) {
  detail::VenueAdapter<binance::BinanceFeed> venue{binance::BinanceFeed{}};
  detail::Subscriptions subscribed;
  const std::vector<Symbol> list{make_symbol("SOL"), make_symbol("BTC")};
  // One message covers both, yet each instrument still gets its own map entry.
  EXPECT_EQ(detail::subscribe_new(venue, subscribed, list).size(), 1u);
  EXPECT_TRUE(subscribed.contains("SOLUSDT"));
  EXPECT_TRUE(subscribed.contains("BTCUSDT"));
}

TEST(VenueAdapter, CarriesTheVenueConstants) {
  detail::VenueAdapter<okx::OkxFeed> okx{okx::OkxFeed{}};
  EXPECT_EQ(okx.constants().venue, Venue::Okx);
  EXPECT_EQ(okx.constants().ping_every, okx::OkxFeed::PING_EVERY);
  EXPECT_FALSE(okx.constants().websocket_ping);
  EXPECT_EQ(okx.ping(), "ping");

  detail::VenueAdapter<binance::BinanceFeed> binance{binance::BinanceFeed{}};
  EXPECT_TRUE(binance.constants().websocket_ping);
  EXPECT_EQ(binance.ping(), "");
}

}  // namespace
}  // namespace tolvane_core::feeds
