// One followed asset's engine: it turns the quotes of the six venues and their
// connection changes into venue rows, a median price, buy-here-sell-there
// routes, lead/lag pairs and an event log. The market actor owns one per
// followed asset and drives it from its own task only, so nothing here locks.
//
// Time is always passed in: quotes carry their receive instant, the snapshot
// hands one instant to every engine, and a connection change takes the instant
// it is applied at (the overload without one reads the monotonic clock).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/feeds/types.hpp"

namespace tolvane_core::model {
struct AssetDetail;  // core/model.hpp: include it to call AssetEngine::detail
}

namespace tolvane_core::engine {

using Instant = std::chrono::steady_clock::time_point;
using feeds::FeedStatus;
using feeds::Venue;
using feeds::VENUE_COUNT;

// Copied into every engine when it is made; afterwards only jupiter_interval
// changes (the actor rescales it with the number of priced tokens).
struct EngineSettings {
  std::array<double, VENUE_COUNT> taker_fee_bps{};
  double move_threshold_bps = 0.0;
  std::size_t max_lag_samples = 0;
  std::chrono::nanoseconds stale_after{};
  std::chrono::nanoseconds jupiter_interval{};
  std::chrono::nanoseconds pairing_window{};

  // The values both starters use: fees 10, 10, 5, 10, 10, 0 bps in venue
  // order, moves from 3.0 bps, 50 samples per pair, stale after 5 s, pairing
  // within 2 s, and the aggregator's quote interval as given.
  static EngineSettings start_up(std::chrono::nanoseconds jupiter_interval);

  bool operator==(const EngineSettings&) const = default;
};

enum class EventKind : std::uint8_t { Edge = 0, Stale = 1, Connection = 2, Listing = 3 };

// "edge", "stale", "connection", "listing": how a kind is written out.
constexpr std::string_view kind_text(EventKind kind) {
  switch (kind) {
    case EventKind::Edge: return "edge";
    case EventKind::Stale: return "stale";
    case EventKind::Connection: return "connection";
    case EventKind::Listing: return "listing";
  }
  return "?";
}

struct LogEvent {
  std::string at{};  // local wall-clock time, "14:03:07.045"
  EventKind kind = EventKind::Edge;
  std::string text{};

  // An entry stamped with the local time now.
  static LogEvent make(EventKind kind, std::string text);
  // The same, stamped with a given wall-clock instant.
  static LogEvent make(EventKind kind, std::string text, std::chrono::system_clock::time_point wall);

  bool operator==(const LogEvent&) const = default;
};

// The ring's entries front to back (newest first for an event log).
std::vector<LogEvent> collect_events(const std::deque<LogEvent>& ring);

struct VenueRow {
  Venue venue = Venue::Binance;
  FeedStatus connection = FeedStatus::Connecting;
  std::optional<double> bid{};
  std::optional<double> ask{};
  std::optional<double> spread_bps{};
  std::optional<std::uint64_t> age_ms{};
  std::optional<double> vs_median_bps{};
  std::optional<double> lag_ms{};      // positive: moves after its partners
  std::optional<double> network_ms{};
  std::optional<std::uint64_t> interval_ms{};  // the aggregator only
  double taker_fee_bps = 0.0;
  std::uint32_t quotes_per_sec = 0;
  bool stale = true;
  bool not_listed = false;

  bool operator==(const VenueRow&) const = default;
};

struct Route {
  Venue buy_on = Venue::Binance;
  Venue sell_on = Venue::Binance;
  double gross_bps = 0.0;
  double net_bps = 0.0;               // gross less both taker fees
  double best_gross_bps_seen = 0.0;   // since the engine was made

  bool operator==(const Route&) const = default;
};

struct LeadLag {
  Venue leader = Venue::Binance;
  Venue follower = Venue::Binance;
  double median_delay_ms = 0.0;  // never negative
  std::uint64_t moves_matched = 0;
  bool reliable = false;

  bool operator==(const LeadLag&) const = default;
};

struct EngineSummary {
  std::optional<double> price_usd{};
  std::optional<double> best_gross_bps{};
  std::size_t venues_fresh = 0;
  std::size_t venues_listing = 0;

  bool operator==(const EngineSummary&) const = default;
};

// The element at index n / 2 of the samples sorted under the IEEE total order
// (the upper middle for an even count, no averaging); absent when empty.
std::optional<double> median_delay(std::span<const double> samples);

// A first-in first-out store of at most `capacity` samples that drops the
// oldest when full. Its storage is reserved once, so that a quote never
// allocates.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity = 0) : capacity_(capacity) {}

  void push(double sample);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  // Oldest first.
  std::vector<double> samples() const;
  std::optional<double> median() const;

 private:
  std::vector<double> storage_{};
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // index of the oldest sample
  std::size_t size_ = 0;
};

// Bounds the engine keeps to.
inline constexpr std::size_t MAX_EVENTS = 200;
inline constexpr std::size_t MAX_NETWORK_SAMPLES = 200;
inline constexpr std::chrono::seconds NOT_LISTED_AFTER{15};
// A pair counts (reliable, and in a venue's lag) from this many samples.
inline constexpr std::size_t RELIABLE_SAMPLES = 5;

inline constexpr std::size_t MAX_ROUTES = VENUE_COUNT * (VENUE_COUNT - 1);

class AssetEngine {
 public:
  explicit AssetEngine(EngineSettings settings);

  // A status applies to this asset whatever its venue; a quote is the actor's
  // quote of this asset. The instant dates a connection (connected-since);
  // quotes are dated by their own receive instant. A quote whose bid or ask
  // is not a finite price above zero is dropped unseen: feeds pass prices on
  // unchecked, and one such price would fake an edge or poison the medians.
  // Crossed quotes pass.
  void on_feed_event(const feeds::FeedEvent& event, Instant now);
  void on_feed_event(const feeds::FeedEvent& event);

  // Once per snapshot, before summary and detail: rolls the quote-rate second
  // and logs venues falling late and quoting again.
  void check_late(Instant now);
  EngineSummary summary(Instant now) const;
  model::AssetDetail detail(Instant now) const;

  // Logs the text at info level and keeps it at the front of the event log.
  void push_event(EventKind kind, std::string text);

  bool is_fresh(Venue venue, Instant now) const;
  std::optional<double> reference_price(Instant now) const;
  // Best gross first; equal gross values keep buying venue, then selling
  // venue, in venue order. best_gross_bps_seen is the route's own gross.
  std::vector<Route> routes(Instant now) const;

  const EngineSettings& settings() const { return settings_; }
  void set_jupiter_interval(std::chrono::nanoseconds interval) { settings_.jupiter_interval = interval; }
  const std::deque<LogEvent>& events() const { return events_; }

 private:
  struct VenueState {
    FeedStatus status = FeedStatus::Connecting;
    std::optional<feeds::VenueQuote> quote;
    std::optional<double> anchor_mid;
    SampleRing network_samples{MAX_NETWORK_SAMPLES};
    std::optional<Instant> connected_since;
    std::uint32_t quotes_this_second = 0;
    std::uint32_t quotes_last_second = 0;
    // The venue has held a quote while connected. Until then it has not
    // started quoting as far as lateness goes: the aggregator's poller sends
    // a round's quote before the Connected that follows it, and a check in
    // between would call a venue late that has only just quoted.
    bool started_quoting = false;
    bool late = false;
  };

  struct PriceMove {
    Instant at;
    Venue venue = Venue::Binance;
    bool up = false;
    std::array<bool, VENUE_COUNT> paired{};
  };

  // At most one stored move per exchange and direction.
  static constexpr std::size_t MAX_MOVES = 2 * (VENUE_COUNT - 1);

  void on_status(Venue venue, FeedStatus status, Instant now);
  void on_quote(const feeds::VenueQuote& quote);
  void detect_move(Venue venue, double mid, Instant at);
  void track_edges(Instant at);
  // Calls f(buy, sell, gross_bps, net_bps) for every route of the fresh
  // venues in generation order (buying venue, then selling venue, in venue
  // order), without building a list, so that a quote never allocates.
  template <class F>
  void for_each_route(Instant now, F&& f) const;
  std::chrono::nanoseconds freshness_limit(Venue venue) const;
  bool not_listed(Venue venue, Instant now) const;
  std::vector<VenueRow> venue_rows(Instant now, std::optional<double> median,
                                   const std::array<std::optional<double>, VENUE_COUNT>& lags) const;
  std::vector<double> venue_lag(Venue venue, const std::array<std::array<std::optional<double>, VENUE_COUNT>,
                                                              VENUE_COUNT>& cell_medians) const;
  SampleRing& delay_cell(std::size_t lower, std::size_t higher) { return delays_[lower][higher]; }

  std::array<VenueState, VENUE_COUNT> venues_;
  std::array<PriceMove, MAX_MOVES> moves_{};
  std::size_t move_count_ = 0;  // moves_[0, move_count_), oldest first
  std::array<std::array<SampleRing, VENUE_COUNT>, VENUE_COUNT> delays_;
  std::deque<LogEvent> events_;  // newest first
  EngineSettings settings_;
  std::optional<Instant> second_started_{};
  std::array<std::array<double, VENUE_COUNT>, VENUE_COUNT> best_gross_;
  std::array<std::array<bool, VENUE_COUNT>, VENUE_COUNT> edge_open_{};
};

}  // namespace tolvane_core::engine
