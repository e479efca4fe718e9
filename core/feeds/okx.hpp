// OKX: the best bid and ask of a spot pair from its "bbo-tbt" channel, one
// push per change of the top of the book.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/feeds/types.hpp"
#include "core/feeds/venue.hpp"
#include "platform/json/json.hpp"

namespace tolvane_core::feeds::okx {

struct OkxFeed : VenueBase<OkxFeed> {
  static constexpr Venue VENUE = Venue::Okx;
  static constexpr std::string_view DEFAULT_URL = "wss://ws.okx.com:8443/ws/v5/public";
  static constexpr const char* URL_VARIABLE = "TOLVANE_OKX_WS_URL";
  static constexpr std::optional<std::chrono::milliseconds> PING_EVERY = KEEP_ALIVE_EVERY;

  // BTC -> BTC-USDT
  static std::string instrument(std::string_view symbol);
  static std::string subscribe_message(std::string_view instrument);
  // A text frame, not a WebSocket Ping: OKX answers it with the text "pong".
  static std::string ping();

  // One push of the channel -> its instrument's best bid and ask. Everything
  // else (acknowledgements, "pong", error replies) yields nothing.
  std::optional<ParsedQuote> parse_text(std::string_view text);

 private:
  platform::json::Parser parser_;
};

}  // namespace tolvane_core::feeds::okx
