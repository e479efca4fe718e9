/*
 * Checks what a venue gets from VenueBase when it defines just its required items, and which
 * keep-alive settings the VenueFeed concept accepts. The concept checks run at compile time on
 * small derived structs; the one runtime test then exercises the inherited methods and the choice
 * of URL.
 */
#include "core/feeds/venue.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane_core::feeds {
namespace {

// A venue that leaves every item it may at its default.
struct PlainFeed : VenueBase<PlainFeed> {
  static constexpr Venue VENUE = Venue::Gate;
  static constexpr std::string_view DEFAULT_URL = "wss://plain.invalid/ws";
  static constexpr const char* URL_VARIABLE = "TOLVANE_PLAIN_TEST_WS_URL";
  static std::string instrument(std::string_view symbol) { return std::string(symbol) + "/USDT"; }
  static std::string subscribe_message(std::string_view instrument) { return "sub " + std::string(instrument); }
};
static_assert(VenueFeed<PlainFeed>);
static_assert(!PlainFeed::PING_EVERY && !PlainFeed::WEBSOCKET_PING && !PlainFeed::MAX_SUBSCRIPTIONS);

// Pinged with text but saying no text: not a venue.
struct SilentFeed : PlainFeed {
  // Setting an interval while WEBSOCKET_PING is still false calls for a ping text, and none is
  // inherited.
  static constexpr std::optional<std::chrono::milliseconds> PING_EVERY = KEEP_ALIVE_EVERY;
};
static_assert(!VenueFeed<SilentFeed>);

// Pinged with WebSocket Ping frames, it needs no text.
struct FramePingedFeed : SilentFeed {
  // Hides the inherited false; the interval from SilentFeed stays in force, so this one flag
  // decides whether the concept holds.
  static constexpr bool WEBSOCKET_PING = true;
};
static_assert(VenueFeed<FramePingedFeed>);

static_assert(KEEP_ALIVE_EVERY == std::chrono::seconds(10));

TEST(VenueBase, SuppliesTheDefaults) {
  PlainFeed feed;
  // Deliberately unsorted, so that a default which sorted or regrouped the instruments would fail:
  // one message per instrument, in the order given.
  const std::vector<std::string> instruments = {"C/USDT", "A/USDT", "B/USDT"};
  EXPECT_EQ(feed.subscribe(instruments), (std::vector<std::string>{"sub C/USDT", "sub A/USDT", "sub B/USDT"}));
  EXPECT_EQ(feed.parse_text(R"({"s":"A/USDT","b":"1","a":"2"})"), std::nullopt);
  const std::uint8_t bytes[] = {0x0a, 0x00};
  EXPECT_EQ(feed.parse_binary(bytes), std::nullopt);
  feed.reset();

  ::unsetenv(PlainFeed::URL_VARIABLE);
  EXPECT_EQ(PlainFeed::url(), "wss://plain.invalid/ws");
  ::setenv(PlainFeed::URL_VARIABLE, "", 1);
  // A variable that is set but empty counts as unset and leaves the default URL in place.
  EXPECT_EQ(PlainFeed::url(), "wss://plain.invalid/ws");
  ::setenv(PlainFeed::URL_VARIABLE, "ws://127.0.0.1:1/ws", 1);
  EXPECT_EQ(PlainFeed::url(), "ws://127.0.0.1:1/ws");
  ::unsetenv(PlainFeed::URL_VARIABLE);
}

}  // namespace
}  // namespace tolvane_core::feeds
