// Bybit: the best bid and ask of a spot pair from its one-level order book
// ("orderbook.1.<pair>"): a snapshot, then messages that change it. The feed
// keeps the last known top of each pair and quotes whenever both sides are
// known.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/feeds/types.hpp"
#include "core/feeds/venue.hpp"
#include "platform/json/json.hpp"

namespace tolvane_core::feeds::bybit {

// The best bid and ask last learned for one instrument; absent means never
// learned or removed.
struct BookTop {
  std::optional<double> bid;
  std::optional<double> ask;

  bool operator==(const BookTop&) const = default;
};

// Looks instruments up by the text of the message without building a string.
struct InstrumentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Books = std::unordered_map<std::string, BookTop, InstrumentHash, std::equal_to<>>;

struct BybitFeed : VenueBase<BybitFeed> {
  static constexpr Venue VENUE = Venue::Bybit;
  static constexpr std::string_view DEFAULT_URL = "wss://stream.bybit.com/v5/public/spot";
  static constexpr const char* URL_VARIABLE = "TOLVANE_BYBIT_WS_URL";
  static constexpr std::optional<std::chrono::milliseconds> PING_EVERY = KEEP_ALIVE_EVERY;

  // SOL -> SOLUSDT
  static std::string instrument(std::string_view symbol);
  static std::string subscribe_message(std::string_view instrument);
  static std::string ping();

  // One message of an "orderbook.1." topic updates that instrument's book
  // and, when both sides are then known, yields them. Everything else
  // (replies, pongs, other topics) yields nothing and leaves the books alone.
  std::optional<ParsedQuote> parse_text(std::string_view text);
  // A new connection starts from new snapshots.
  void reset();

  Books books;

 private:
  platform::json::Parser parser_;
};

}  // namespace tolvane_core::feeds::bybit
