// MEXC: the best bid and ask of a spot pair from its aggregated book-ticker
// channel. Subscribe and ping go out as JSON text; the quotes arrive as
// protobuf in binary frames, read here by hand because the drop rules (wrong
// wire types, invalid UTF-8, any malformed byte drops the whole frame) are
// stricter than a general decoder's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/feeds/types.hpp"
#include "core/feeds/venue.hpp"

namespace tolvane_core::feeds::mexc {

// The channel of one instrument is this prefix followed by the instrument,
// so the instrument is the text after the channel's last "@".
inline constexpr std::string_view BOOK_TICKER_CHANNEL_PREFIX = "spot@public.aggre.bookTicker.v3.api.pb@10ms@";

struct MexcFeed : VenueBase<MexcFeed> {
  static constexpr Venue VENUE = Venue::Mexc;
  static constexpr std::string_view DEFAULT_URL = "wss://wbs-api.mexc.com/ws";
  static constexpr const char* URL_VARIABLE = "TOLVANE_MEXC_WS_URL";
  static constexpr std::optional<std::chrono::milliseconds> PING_EVERY = KEEP_ALIVE_EVERY;
  // MEXC serves at most this many subscriptions on one connection and
  // refuses the rest without a word we read.
  static constexpr std::optional<std::size_t> MAX_SUBSCRIPTIONS = 30;

  // BTC -> BTCUSDT
  static std::string instrument(std::string_view symbol);
  static std::string subscribe_message(std::string_view instrument);
  static std::string ping();

  // Text frames (acknowledgements, "PONG") never carry a quote: the default
  // parse_text yields nothing.
  std::optional<ParsedQuote> parse_binary(std::span<const std::uint8_t> bytes);
};

// One binary frame, a PushDataV3ApiWrapper, -> the quote of its book ticker,
// or nothing when it has none or is malformed in any way.
std::optional<ParsedQuote> parse_push(std::span<const std::uint8_t> frame);

}  // namespace tolvane_core::feeds::mexc
