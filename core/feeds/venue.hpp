// What one exchange contributes to the streaming feed loop, bound when the
// program is built: where to connect, how the exchange names a pair, which
// messages subscribe and keep the connection alive, and how one received frame
// becomes a quote. The loop is written once against the `VenueFeed` concept;
// each venue is a small struct that derives from `VenueBase` for the items it
// leaves at their defaults.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/feeds/types.hpp"

namespace tolvane_core::feeds {

// The keep-alive period of every venue. It must stay well inside the loop's
// 15 s silence limit: a quiet pair whose only traffic is the answer to our
// keep-alive would otherwise be torn down as silent while perfectly healthy.
inline constexpr std::chrono::milliseconds KEEP_ALIVE_EVERY{10'000};

// The endpoint of a venue: the environment variable when it is set to
// something, the compiled default otherwise. Tests and local fakes point the
// variable at a loopback server.
inline std::string venue_url(const char* variable, std::string_view fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

// The defaults of the venue interface. `Self` supplies at least VENUE,
// DEFAULT_URL, URL_VARIABLE, instrument(), and either subscribe_message() or
// its own subscribe().
template <class Self>
struct VenueBase {
  // Absent: the loop never sends a keep-alive.
  static constexpr std::optional<std::chrono::milliseconds> PING_EVERY = std::nullopt;
  // True: the keep-alive is a WebSocket Ping frame, for a venue that has no
  // keep-alive text of its own; ping() is then not used.
  static constexpr bool WEBSOCKET_PING = false;
  // How many instruments the exchange serves on one connection; absent when
  // it states no limit. Beyond it the exchange refuses further subscriptions
  // in replies the feeds do not read, so the loop warns once per connection
  // that needs more.
  static constexpr std::optional<std::size_t> MAX_SUBSCRIPTIONS = std::nullopt;

  static std::string url() { return venue_url(Self::URL_VARIABLE, Self::DEFAULT_URL); }

  // One subscribe message per instrument, in the order given.
  std::vector<std::string> subscribe(std::span<const std::string> instruments) const {
    std::vector<std::string> messages;
    messages.reserve(instruments.size());
    for (const std::string& instrument : instruments) {
      messages.push_back(static_cast<const Self&>(*this).subscribe_message(instrument));
    }
    return messages;
  }

  std::optional<ParsedQuote> parse_text(std::string_view /*text*/) { return std::nullopt; }
  std::optional<ParsedQuote> parse_binary(std::span<const std::uint8_t> /*bytes*/) { return std::nullopt; }
  void reset() {}
};

template <class F>
concept VenueFeed =
    std::movable<F> && std::default_initializable<F> &&
    requires(F& feed, const F& const_feed, std::string_view symbol, std::span<const std::string> instruments,
             std::string_view text, std::span<const std::uint8_t> bytes) {
      { F::VENUE } -> std::convertible_to<Venue>;
      { F::DEFAULT_URL } -> std::convertible_to<std::string_view>;
      { F::url() } -> std::same_as<std::string>;
      { F::PING_EVERY } -> std::convertible_to<std::optional<std::chrono::milliseconds>>;
      { F::WEBSOCKET_PING } -> std::convertible_to<bool>;
      { F::MAX_SUBSCRIPTIONS } -> std::convertible_to<std::optional<std::size_t>>;
      { const_feed.instrument(symbol) } -> std::same_as<std::string>;
      { const_feed.subscribe(instruments) } -> std::same_as<std::vector<std::string>>;
      { feed.parse_text(text) } -> std::same_as<std::optional<ParsedQuote>>;
      { feed.parse_binary(bytes) } -> std::same_as<std::optional<ParsedQuote>>;
      feed.reset();
    } &&
    // A venue pinged with text must say what the text is.
    (!F::PING_EVERY.has_value() || F::WEBSOCKET_PING ||
     requires(const F& const_feed) {
       { const_feed.ping() } -> std::same_as<std::string>;
     });

}  // namespace tolvane_core::feeds
