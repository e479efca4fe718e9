// Gate: the best bid and ask of a spot pair from its "spot.book_ticker"
// channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/feeds/types.hpp"
#include "core/feeds/venue.hpp"
#include "platform/json/json.hpp"

namespace tolvane_core::feeds::gate {

struct GateFeed : VenueBase<GateFeed> {
  static constexpr Venue VENUE = Venue::Gate;
  static constexpr std::string_view DEFAULT_URL = "wss://api.gateio.ws/ws/v4/";
  static constexpr const char* URL_VARIABLE = "TOLVANE_GATE_WS_URL";
  static constexpr std::optional<std::chrono::milliseconds> PING_EVERY = KEEP_ALIVE_EVERY;

  // BTC -> BTC_USDT
  static std::string instrument(std::string_view symbol);

  // Both messages carry the time they were built, in whole Unix seconds read
  // from the system clock (0 before 1970); the _at forms take that time.
  static std::string subscribe_message(std::string_view instrument);
  static std::string subscribe_message_at(std::string_view instrument, std::uint64_t unix_seconds);
  static std::string ping();
  static std::string ping_at(std::uint64_t unix_seconds);

  // One "update" of the channel -> its instrument's best bid and ask.
  // Everything else (acknowledgements, "spot.pong", error replies) yields
  // nothing.
  std::optional<ParsedQuote> parse_text(std::string_view text);

 private:
  platform::json::Parser parser_;
};

// The system clock in whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_now_seconds();

}  // namespace tolvane_core::feeds::gate
