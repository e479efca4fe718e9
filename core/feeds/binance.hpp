// Binance: the best bid and ask of a spot pair from its "<pair>@bookTicker"
// stream, each message the pair's whole top of book.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/feeds/types.hpp"
#include "core/feeds/venue.hpp"
#include "platform/json/json.hpp"

namespace tolvane_core::feeds::binance {

struct BinanceFeed : VenueBase<BinanceFeed> {
  static constexpr Venue VENUE = Venue::Binance;
  static constexpr std::string_view DEFAULT_URL = "wss://stream.binance.com:9443/ws";
  static constexpr const char* URL_VARIABLE = "TOLVANE_BINANCE_WS_URL";
  // Binance has no keep-alive text: a quiet connection is kept alive with
  // WebSocket Ping frames, whose Pong counts as traffic for the loop.
  static constexpr std::optional<std::chrono::milliseconds> PING_EVERY = KEEP_ALIVE_EVERY;
  static constexpr bool WEBSOCKET_PING = true;

  // SOL -> SOLUSDT
  static std::string instrument(std::string_view symbol);
  // SOLUSDT -> solusdt@bookTicker
  static std::string stream_name(std::string_view instrument);
  // One message for all the instruments given, always with id 1.
  static std::vector<std::string> subscribe(std::span<const std::string> instruments);

  // One book-ticker message -> its pair's best bid and ask, with no exchange
  // time (the stream carries none). Replies and other events yield nothing.
  std::optional<ParsedQuote> parse_text(std::string_view text);

 private:
  platform::json::Parser parser_;
};

}  // namespace tolvane_core::feeds::binance
