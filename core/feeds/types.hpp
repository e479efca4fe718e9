// The vocabulary the price feeds and the market core share: the six venues,
// a feed's connection state, one venue's quote, and the events every feed
// sends to the market actor.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane_core::feeds {

// The order indexes every per-venue table of the system.
enum class Venue : std::uint8_t { Binance = 0, Bybit = 1, Mexc = 2, Gate = 3, Okx = 4, Jupiter = 5 };

inline constexpr std::size_t VENUE_COUNT = 6;
inline constexpr std::array<Venue, VENUE_COUNT> ALL_VENUES = {
    Venue::Binance, Venue::Bybit, Venue::Mexc, Venue::Gate, Venue::Okx, Venue::Jupiter};

constexpr std::size_t index(Venue v) { return static_cast<std::size_t>(v); }

// The name shown to people: log lines, event texts, the market view.
constexpr std::string_view display_name(Venue v) {
  switch (v) {
    case Venue::Binance: return "Binance";
    case Venue::Bybit: return "Bybit";
    case Venue::Mexc: return "MEXC";
    case Venue::Gate: return "Gate";
    case Venue::Okx: return "OKX";
    case Venue::Jupiter: return "Jupiter";
  }
  return "?";
}

enum class FeedStatus : std::uint8_t { Connecting = 0, Connected = 1, Disconnected = 2 };

// A followed symbol as the followed-symbols lists hold it: one immutable text
// shared by reference, so receivers may compare by identity first.
using Symbol = std::shared_ptr<const std::string>;

inline Symbol make_symbol(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

inline bool same_symbol(const Symbol& a, const Symbol& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

struct VenueQuote {
  std::optional<double> network_ms;                 // local wall clock minus the exchange's stamp
  std::chrono::steady_clock::time_point received;   // just after parsing
  double bid = 0.0;
  double ask = 0.0;
  Venue venue = Venue::Binance;

  bool operator==(const VenueQuote&) const = default;
};

struct QuoteEvent {
  VenueQuote quote;
  Symbol symbol;

  bool operator==(const QuoteEvent& o) const { return quote == o.quote && same_symbol(symbol, o.symbol); }
};

struct StatusEvent {
  FeedStatus status = FeedStatus::Connecting;
  Venue venue = Venue::Binance;

  bool operator==(const StatusEvent&) const = default;
};

using FeedEvent = std::variant<QuoteEvent, StatusEvent>;

// The network delay of one message: the local wall clock (ms since the Unix
// epoch) minus the exchange's stamp. Not clamped: a local clock behind the
// exchange's gives a negative delay. The one difference that cannot be
// computed in 64 bits (a stamp near the ends of the range) yields no delay, as
// a missing stamp does, instead of wrapping around.
constexpr std::optional<double> network_delay_ms(std::int64_t local_wall_ms, std::int64_t exchange_ms) {
  std::int64_t delay = 0;
  if (__builtin_sub_overflow(local_wall_ms, exchange_ms, &delay)) return std::nullopt;
  return static_cast<double>(delay);
}

constexpr std::optional<double> network_delay_ms(std::int64_t local_wall_ms, std::optional<std::int64_t> exchange_ms) {
  if (!exchange_ms) return std::nullopt;
  return network_delay_ms(local_wall_ms, *exchange_ms);
}

// One venue message as its parser reads it, before the loop maps the
// instrument back to a followed symbol.
struct ParsedQuote {
  std::string instrument;
  std::optional<std::int64_t> exchange_ms;
  double bid = 0.0;
  double ask = 0.0;

  bool operator==(const ParsedQuote&) const = default;
};

}  // namespace tolvane_core::feeds
