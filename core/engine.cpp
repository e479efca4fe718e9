/*
 * Turns one asset's stream of venue quotes and connection changes into prices, routes, edge events
 * and lead-lag figures. Each accepted quote replaces its venue's last one, may count as a price
 * move to be paired with moves on other venues, and then has every route between fresh venues
 * recomputed. The const queries derive their answers from that stored state and the instant they
 * are given, so nothing expires by itself; lateness and the quotes-per-second figures advance only
 * when check_late is called. Freshness is the shared gate: the reference price, the routes and the
 * edges use only venues that are connected and have quoted recently enough.
 */
#include "core/engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/model.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::engine {

namespace {

constexpr std::string_view LOG_TARGET = "tolvane_core::engine";
constexpr double BPS = 10'000.0;

// Maps a double to an integer whose ordering is the IEEE total order
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN), so that sorting never
// meets the unordered comparisons of NaN.
constexpr std::int64_t total_order_key(double x) {
  // The arithmetic shift yields all ones for a negative number; shifted right once more as
  // unsigned, it becomes a mask of every bit but the sign. The XOR therefore reverses the order of
  // negative magnitudes and leaves positive values alone: -0.0 maps to -1 and +0.0 to 0.
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

constexpr bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

constexpr double mid_of(double bid, double ask) { return (bid + ask) * 0.5; }

template <class Duration>
constexpr Duration not_negative(Duration d) {
  // Instants come from the caller and from the quotes, so a difference can be slightly negative;
  // it then counts as zero age instead of wrapping when it is later cast to an unsigned count.
  return d < Duration::zero() ? Duration::zero() : d;
}

// A price the engine can reason about. Feeds pass prices on as the exchange
// sent them; a zero, negative, infinite or NaN price (or a pair so large its
// sum overflows) would otherwise show as a huge false edge or poison the move
// anchor and every median built on it. Crossed books are real and pass.
bool usable_prices(double bid, double ask) {
  return std::isfinite(bid) && std::isfinite(ask) && bid > 0.0 && ask > 0.0 && std::isfinite(bid + ask);
}

// The element at index n / 2 in total order, reordering the samples.
std::optional<double> upper_median_in_place(std::vector<double>& samples) {
  if (samples.empty()) return std::nullopt;
  // With an even count this is the upper of the two middle values: {1, 2, 3, 4} gives index 2,
  // hence 3. The result is thus always a measured sample, not an average.
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end(), total_less);
  return *middle;
}

// Milliseconds as (whole seconds + nanoseconds / 1e9) * 1000, the form in
// which delay samples are measured.
double millis_of(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

std::string edge_text(Venue buy, Venue sell, double gross_bps, double net_bps) {
  using platform::text::signed_fixed;
  return fmt::format("Buy {} / sell {}: {} bps ({} %) gross, {} bps ({} %) net", feeds::display_name(buy),
                     feeds::display_name(sell), signed_fixed(gross_bps, 2), signed_fixed(gross_bps / 100.0, 4),
                     signed_fixed(net_bps, 2), signed_fixed(net_bps / 100.0, 4));
}

}  // namespace

EngineSettings EngineSettings::start_up(std::chrono::nanoseconds jupiter_interval) {
  using namespace std::chrono_literals;
  // The fees are indexed by feeds::index, and a route pays the fee of both its ends: 10 + 10 means
  // the gross edge must exceed 20 bps before the net one is positive.
  return EngineSettings{
      .taker_fee_bps = {10.0, 10.0, 5.0, 10.0, 10.0, 0.0},
      .move_threshold_bps = 3.0,
      .max_lag_samples = 50,
      .stale_after = 5s,
      .jupiter_interval = jupiter_interval,
      .pairing_window = 2s,
  };
}

LogEvent LogEvent::make(EventKind kind, std::string text) {
  return LogEvent{.at = platform::text::local_time_millis_now(), .kind = kind, .text = std::move(text)};
}

LogEvent LogEvent::make(EventKind kind, std::string text, std::chrono::system_clock::time_point wall) {
  return LogEvent{.at = platform::text::local_time_millis(wall), .kind = kind, .text = std::move(text)};
}

std::vector<LogEvent> collect_events(const std::deque<LogEvent>& ring) { return {ring.begin(), ring.end()}; }

std::optional<double> median_delay(std::span<const double> samples) {
  // The selection reorders its input, so it works on a copy and the caller's samples keep their
  // order.
  std::vector<double> copy(samples.begin(), samples.end());
  return upper_median_in_place(copy);
}

// Keeps the newest capacity_ samples, with head_ at the oldest. With capacity 3, pushing 1, 2, 3,
// 4 leaves storage {4, 2, 3} and head_ at 1, which samples() reads back as 2, 3, 4.
void SampleRing::push(double sample) {
  // A ring without capacity drops every sample; going on would take a remainder by zero.
  if (capacity_ == 0) return;
  // Storage is allocated at the first push, so rings that never receive a sample cost no heap
  // memory.
  if (storage_.size() != capacity_) storage_.resize(capacity_);
  if (size_ < capacity_) {
    storage_[(head_ + size_) % capacity_] = sample;
    ++size_;
  } else {
    storage_[head_] = sample;
    head_ = (head_ + 1) % capacity_;
  }
}

std::vector<double> SampleRing::samples() const {
  std::vector<double> out;
  out.reserve(size_);
  for (std::size_t k = 0; k < size_; ++k) out.push_back(storage_[(head_ + k) % capacity_]);
  return out;
}

std::optional<double> SampleRing::median() const {
  auto copy = samples();
  return upper_median_in_place(copy);
}

AssetEngine::AssetEngine(EngineSettings settings) : settings_(settings) {
  // Only the cells whose first index is below the second are ever pushed to or read; the rest stay
  // empty.
  for (auto& row : delays_) row.fill(SampleRing{settings_.max_lag_samples});
  // Minus infinity lets the first gross figure of a route become its best even when it is
  // negative.
  for (auto& row : best_gross_) row.fill(-std::numeric_limits<double>::infinity());
}

void AssetEngine::on_feed_event(const feeds::FeedEvent& event) {
  // Only a connection change needs the clock; a quote carries its instant.
  const bool is_status = std::holds_alternative<feeds::StatusEvent>(event);
  on_feed_event(event, is_status ? std::chrono::steady_clock::now() : Instant{});
}

void AssetEngine::on_feed_event(const feeds::FeedEvent& event, Instant now) {
  if (const auto* status = std::get_if<feeds::StatusEvent>(&event)) {
    if (feeds::index(status->venue) < VENUE_COUNT) on_status(status->venue, status->status, now);
    return;
  }
  const auto& quote = std::get<feeds::QuoteEvent>(event).quote;
  // Events are filtered here, before anything is stored: the venue index must be in range because
  // it subscripts the arrays below, and a refused quote leaves the previous one in place, to age
  // normally.
  if (feeds::index(quote.venue) >= VENUE_COUNT || !usable_prices(quote.bid, quote.ask)) return;
  on_quote(quote);
}

void AssetEngine::on_status(Venue venue, FeedStatus status, Instant now) {
  auto& state = venues_[feeds::index(venue)];
  // A repeated status must change nothing: it would otherwise restart connected_since, drop the
  // move anchor and log the connection again.
  if (status == state.status) return;
  state.status = status;
  // A reconnection may resume at another price level: moves are measured
  // from the first quote of each connection.
  state.anchor_mid.reset();
  switch (status) {
    case FeedStatus::Connected:
      state.connected_since = now;
      // A quote may be held already, from an earlier connection or because it came before this
      // status. The venue then counts as having quoted, so check_late watches it from now on.
      if (state.quote) state.started_quoting = true;
      push_event(EventKind::Connection, fmt::format("{} connected", feeds::display_name(venue)));
      break;
    case FeedStatus::Connecting:
      state.connected_since.reset();
      break;
    case FeedStatus::Disconnected:
      state.connected_since.reset();
      push_event(EventKind::Connection, fmt::format("{} disconnected, reconnecting", feeds::display_name(venue)));
      break;
  }
}

void AssetEngine::on_quote(const feeds::VenueQuote& quote) {
  auto& state = venues_[feeds::index(quote.venue)];
  // Stored first, because track_edges reads the quotes back from venues_.
  state.quote = quote;
  if (state.status == FeedStatus::Connected) state.started_quoting = true;
  ++state.quotes_this_second;
  if (quote.network_ms && std::isfinite(*quote.network_ms)) state.network_samples.push(*quote.network_ms);
  // The aggregator is polled, not streamed: its price changes say nothing
  // about who moves first.
  if (quote.venue != Venue::Jupiter) detect_move(quote.venue, mid_of(quote.bid, quote.ask), quote.received);
  track_edges(quote.received);
}

// Detects a move of at least the threshold from the venue's anchor and pairs it with recent moves
// in the same direction on other venues, each pair giving one signed delay sample.
void AssetEngine::detect_move(Venue venue, double mid, Instant at) {
  auto& state = venues_[feeds::index(venue)];
  // The first quote of a connection becomes the anchor itself, so its move is zero.
  if (!state.anchor_mid) state.anchor_mid = mid;
  const double move = (mid - *state.anchor_mid) / *state.anchor_mid * BPS;
  // The anchor stays put below the threshold, so small steps add up. From an anchor of 100 with a
  // threshold of 3 bps, 100.02 (2 bps) changes nothing, while 100.04 (4 bps) is a move and becomes
  // the new anchor.
  if (std::abs(move) < settings_.move_threshold_bps) return;
  state.anchor_mid = mid;
  const bool up = move > 0.0;

  // Drops moves older than the pairing window, compacting in place; kept never passes k, so no
  // entry is overwritten before it is read.
  std::size_t kept = 0;
  for (std::size_t k = 0; k < move_count_; ++k) {
    if (not_negative(at - moves_[k].at) <= settings_.pairing_window) moves_[kept++] = moves_[k];
  }
  move_count_ = kept;

  for (std::size_t k = 0; k < move_count_; ++k) {
    // A further step of a move still in the window is the same move: only its first instant
    // counts, or one long rise would yield several delays. The anchor has already advanced by
    // then.
    if (moves_[k].venue == venue && moves_[k].up == up) return;
  }

  const std::size_t self = feeds::index(venue);
  for (std::size_t k = 0; k < move_count_; ++k) {
    auto& earlier = moves_[k];
    // Each earlier move gives at most one sample per following venue. The earlier move is never
    // this venue's own, since the loop above has returned in that case.
    if (earlier.up != up || earlier.paired[self]) continue;
    earlier.paired[self] = true;
    const double delay = millis_of(not_negative(at - earlier.at));
    const std::size_t other = feeds::index(earlier.venue);
    // Positive always means the lower-indexed venue of the pair moved first.
    const double sample = other < self ? delay : -delay;
    // Cells are addressed lower index first, to match the sign. If venue 0 moves and venue 2
    // follows 120 ms later, cell (0, 2) gets +120; if venue 2 moved first, the same cell gets
    // -120.
    delay_cell(std::min(other, self), std::max(other, self)).push(sample);
  }

  // One move per exchange and direction keeps the count within MAX_MOVES.
  if (move_count_ < MAX_MOVES) moves_[move_count_++] = PriceMove{.at = at, .venue = venue, .up = up, .paired = {}};
}

std::chrono::nanoseconds AssetEngine::freshness_limit(Venue venue) const {
  if (venue != Venue::Jupiter) return settings_.stale_after;
  // 2.5 x to the nanosecond, as interval * 5 / 2 would give, without the
  // intermediate product overflowing first.
  const auto interval = settings_.jupiter_interval;
  // The general limit is the floor: polling every second gives 2.5 s and so stays at 5 s, while
  // polling every 4 s gives 10 s, leaving room for a missed poll.
  return std::max(settings_.stale_after, interval * 2 + interval / 2);
}

// A quote outlives its connection in venues_, so the status has to be tested as well as the age.
// An age exactly at the limit is already too old.
bool AssetEngine::is_fresh(Venue venue, Instant now) const {
  const auto& state = venues_[feeds::index(venue)];
  return state.status == FeedStatus::Connected && state.quote &&
         not_negative(now - state.quote->received) < freshness_limit(venue);
}

// Tells a venue that does not quote this asset from a slow one: it has been connected for
// NOT_LISTED_AFTER and no quote is held. A quote kept from an earlier connection rules this out.
bool AssetEngine::not_listed(Venue venue, Instant now) const {
  const auto& state = venues_[feeds::index(venue)];
  return state.status == FeedStatus::Connected && !state.quote && state.connected_since &&
         now - *state.connected_since >= NOT_LISTED_AFTER;
}

std::optional<double> AssetEngine::reference_price(Instant now) const {
  std::array<double, VENUE_COUNT> mids{};
  std::size_t count = 0;
  for (Venue venue : feeds::ALL_VENUES) {
    if (!is_fresh(venue, now)) continue;
    const auto& quote = *venues_[feeds::index(venue)].quote;
    mids[count++] = mid_of(quote.bid, quote.ask);
  }
  // One venue is no reference: its distance from the median would always be zero.
  if (count < 2) return std::nullopt;
  // At most six values: an insertion sort beats the general one here.
  for (std::size_t k = 1; k < count; ++k) {
    const double value = mids[k];
    std::size_t slot = k;
    for (; slot > 0 && total_less(value, mids[slot - 1]); --slot) mids[slot] = mids[slot - 1];
    mids[slot] = value;
  }
  if (count % 2 == 1) return mids[count / 2];
  // Unlike the delay medians, an even count averages the middle two: 99, 100, 102 and 103 give
  // 101.
  return (mids[count / 2 - 1] + mids[count / 2]) / 2.0;
}

template <class F>
void AssetEngine::for_each_route(Instant now, F&& f) const {
  // Left uninitialised; only the first fresh_count entries of both arrays are written and read.
  std::array<std::size_t, VENUE_COUNT> fresh;
  std::array<double, VENUE_COUNT> mids;
  std::size_t fresh_count = 0;
  for (Venue venue : feeds::ALL_VENUES) {
    if (!is_fresh(venue, now)) continue;
    const auto& quote = *venues_[feeds::index(venue)].quote;
    mids[fresh_count] = mid_of(quote.bid, quote.ask);
    fresh[fresh_count++] = feeds::index(venue);
  }
  for (std::size_t b = 0; b < fresh_count; ++b) {
    const std::size_t buy = fresh[b];
    const double ask_buy = venues_[buy].quote->ask;
    for (std::size_t s = 0; s < fresh_count; ++s) {
      if (s == b) continue;
      const std::size_t sell = fresh[s];
      const double bid_sell = venues_[sell].quote->bid;
      // The edge is relative to the mean of both mids. Buying at an ask of 100.0 (mid 99.95) and
      // selling at a bid of 100.2 (mid 100.25) is 0.2 / 100.1, or 19.98 bps gross; with fees of 10
      // bps on each side the net is -0.02.
      const double gross = (bid_sell - ask_buy) / ((mids[s] + mids[b]) * 0.5) * BPS;
      f(buy, sell, gross, gross - settings_.taker_fee_bps[buy] - settings_.taker_fee_bps[sell]);
    }
  }
}

std::vector<Route> AssetEngine::routes(Instant now) const {
  std::vector<Route> out;
  out.reserve(MAX_ROUTES);
  for_each_route(now, [&](std::size_t buy, std::size_t sell, double gross, double net) {
    // The best figure is only a placeholder equal to the current one; detail() replaces it with
    // the recorded maximum.
    out.push_back(Route{.buy_on = feeds::ALL_VENUES[buy],
                        .sell_on = feeds::ALL_VENUES[sell],
                        .gross_bps = gross,
                        .net_bps = net,
                        .best_gross_bps_seen = gross});
  });
  // Largest gross first; the stable sort keeps equal routes in the order of their venues.
  std::stable_sort(out.begin(), out.end(),
                   [](const Route& a, const Route& b) { return total_less(b.gross_bps, a.gross_bps); });
  return out;
}

// Records each route's best gross and reports an edge only when its net turns positive: net values
// of -1, 2, 3, -1, 1 give two events, at 2 and at the last 1. A route with a venue that is not
// fresh is not visited, so its flag keeps its last value and no event follows if it comes back
// still positive.
void AssetEngine::track_edges(Instant at) {
  // The flags do not depend on the order in which routes are visited; only
  // the events do, so only the routes that open an edge are put in order.
  struct Opened {
    double gross, net;
    std::size_t buy, sell;
  };
  std::array<Opened, MAX_ROUTES> opened;
  std::size_t opened_count = 0;
  for_each_route(at, [&](std::size_t buy, std::size_t sell, double gross, double net) {
    if (gross > best_gross_[buy][sell]) best_gross_[buy][sell] = gross;
    const bool positive = net > 0.0;
    // Written without a bounds check: MAX_ROUTES must cover every ordered pair of distinct venues.
    if (positive && !edge_open_[buy][sell]) opened[opened_count++] = Opened{gross, net, buy, sell};
    edge_open_[buy][sell] = positive;
  });
  if (opened_count == 0) return;
  std::stable_sort(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(opened_count),
                   [](const Opened& a, const Opened& b) { return total_less(b.gross, a.gross); });
  for (std::size_t k = 0; k < opened_count; ++k) {
    const auto& o = opened[k];
    push_event(EventKind::Edge, edge_text(feeds::ALL_VENUES[o.buy], feeds::ALL_VENUES[o.sell], o.gross, o.net));
  }
}

void AssetEngine::check_late(Instant now) {
  using namespace std::chrono_literals;
  if (!second_started_) second_started_ = now;
  if (now - *second_started_ >= 1s) {
    // The window closes at the first call a second or more after it began, so the count is per
    // second only as far as the calls come often enough.
    for (auto& state : venues_) {
      state.quotes_last_second = state.quotes_this_second;
      state.quotes_this_second = 0;
    }
    second_started_ = now;
  }
  for (Venue venue : feeds::ALL_VENUES) {
    auto& state = venues_[feeds::index(venue)];
    // A venue that has not quoted while connected is not called late; not_listed covers that case.
    if (!state.started_quoting) continue;
    const bool fresh = is_fresh(venue, now);
    // The flag is consistent when late is the opposite of fresh, so differing values mean no
    // change. Events are thus logged only on a transition, not at every call.
    if (fresh != state.late) continue;
    state.late = !fresh;
    if (fresh) {
      push_event(EventKind::Stale, fmt::format("{} quoting again", feeds::display_name(venue)));
    } else {
      const double limit_seconds = std::chrono::duration<double>(freshness_limit(venue)).count();
      push_event(EventKind::Stale, fmt::format("{} is late: no quote for {}s", feeds::display_name(venue),
                                               platform::text::fixed(limit_seconds, 1)));
    }
  }
}

EngineSummary AssetEngine::summary(Instant now) const {
  EngineSummary out;
  out.price_usd = reference_price(now);
  // Finds the gross figure that routes() would put first, without building or sorting the list.
  for_each_route(now, [&](std::size_t, std::size_t, double gross, double) {
    // The first route once sorted: the largest in total order, the earliest
    // of equals.
    if (!out.best_gross_bps || total_less(*out.best_gross_bps, gross)) out.best_gross_bps = gross;
  });
  std::size_t not_listed_count = 0;
  for (Venue venue : feeds::ALL_VENUES) {
    if (is_fresh(venue, now)) ++out.venues_fresh;
    if (not_listed(venue, now)) ++not_listed_count;
  }
  // Venues that are disconnected or still within the waiting time count as listing, since nothing
  // shows yet that they do not.
  out.venues_listing = VENUE_COUNT - not_listed_count;
  return out;
}

// Collects the venue's delay against each other venue with enough samples, seen from its own side:
// positive means it follows. A cell (0, 2) with median +120 gives +120 for venue 2 and -120 for
// venue 0.
std::vector<double> AssetEngine::venue_lag(
    Venue venue, const std::array<std::array<std::optional<double>, VENUE_COUNT>, VENUE_COUNT>& cell_medians) const {
  std::vector<double> values;
  const std::size_t self = feeds::index(venue);
  for (std::size_t other = 0; other < VENUE_COUNT; ++other) {
    if (other == self) continue;
    const std::size_t lower = std::min(self, other);
    const std::size_t higher = std::max(self, other);
    if (delays_[lower][higher].size() < RELIABLE_SAMPLES) continue;
    const auto& median = cell_medians[lower][higher];
    if (!median) continue;
    values.push_back(other < self ? *median : -*median);
  }
  return values;
}

std::vector<VenueRow> AssetEngine::venue_rows(Instant now, std::optional<double> median,
                                              const std::array<std::optional<double>, VENUE_COUNT>& lags) const {
  std::vector<VenueRow> rows;
  rows.reserve(VENUE_COUNT);
  for (Venue venue : feeds::ALL_VENUES) {
    const std::size_t v = feeds::index(venue);
    const auto& state = venues_[v];
    const bool fresh = is_fresh(venue, now);
    VenueRow row{.venue = venue, .connection = state.status};
    // The last prices are shown even when stale, with their age. The spread is negative for a
    // crossed book.
    if (state.quote) {
      const auto& quote = *state.quote;
      const double mid = mid_of(quote.bid, quote.ask);
      row.bid = quote.bid;
      row.ask = quote.ask;
      row.spread_bps = (quote.ask - quote.bid) / mid * BPS;
      row.age_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(not_negative(now - quote.received)).count());
      // Compared only while fresh, because the reference itself is built from fresh quotes.
      if (fresh && median) row.vs_median_bps = (mid - *median) / *median * BPS;
    }
    row.lag_ms = lags[v];
    row.network_ms = state.network_samples.median();
    if (venue == Venue::Jupiter) {
      row.interval_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(not_negative(settings_.jupiter_interval)).count());
    }
    row.taker_fee_bps = settings_.taker_fee_bps[v];
    row.quotes_per_sec = state.quotes_last_second;
    row.stale = !fresh;
    row.not_listed = not_listed(venue, now);
    rows.push_back(std::move(row));
  }
  return rows;
}

model::AssetDetail AssetEngine::detail(Instant now) const {
  std::array<std::array<std::optional<double>, VENUE_COUNT>, VENUE_COUNT> cell_medians{};
  std::uint64_t moves_measured = 0;
  for (std::size_t i = 0; i < VENUE_COUNT; ++i) {
    for (std::size_t j = i + 1; j < VENUE_COUNT; ++j) {
      // Each median copies and partly sorts its samples, so it is computed once here and shared by
      // the lags and the lead-lag list.
      cell_medians[i][j] = delays_[i][j].median();
      // Counts the samples still held, so it stops growing once the rings are full.
      moves_measured += delays_[i][j].size();
    }
  }

  std::array<std::optional<double>, VENUE_COUNT> lags{};
  for (Venue venue : feeds::ALL_VENUES) {
    const auto values = venue_lag(venue, cell_medians);
    // Without a reliable pair the lag stays empty rather than zero, which would read as neither
    // leading nor following.
    if (values.empty()) continue;
    double sum = 0.0;
    for (double value : values) sum += value;
    lags[feeds::index(venue)] = sum / static_cast<double>(values.size());
  }

  model::AssetDetail out;
  out.venues = venue_rows(now, reference_price(now), lags);
  out.routes = routes(now);
  for (auto& route : out.routes) {
    route.best_gross_bps_seen = best_gross_[feeds::index(route.buy_on)][feeds::index(route.sell_on)];
  }

  for (std::size_t i = 0; i < VENUE_COUNT; ++i) {
    for (std::size_t j = i + 1; j < VENUE_COUNT; ++j) {
      const std::size_t n = delays_[i][j].size();
      // A non-empty ring always has a median, which makes the dereference below valid.
      if (n == 0) continue;
      const double m = *cell_medians[i][j];
      // A median of exactly zero names the later venue the leader.
      const bool lower_leads = m > 0.0;
      out.lead_lag.push_back(LeadLag{
          .leader = feeds::ALL_VENUES[lower_leads ? i : j],
          .follower = feeds::ALL_VENUES[lower_leads ? j : i],
          .median_delay_ms = std::abs(m),
          .moves_matched = n,
          .reliable = n >= RELIABLE_SAMPLES,
      });
    }
  }
  // The longest delays come first, whether or not the pair is reliable.
  std::stable_sort(out.lead_lag.begin(), out.lead_lag.end(), [](const LeadLag& a, const LeadLag& b) {
    return total_less(b.median_delay_ms, a.median_delay_ms);
  });

  out.events = collect_events(events_);
  out.moves_measured = moves_measured;
  return out;
}

void AssetEngine::push_event(EventKind kind, std::string text) {
  // Logged before the text is moved into the event. It is passed as an argument, so braces in it
  // are not read as format fields.
  platform::log::info(LOG_TARGET, "{}", text);
  // Newest first, so trimming at the back discards the oldest event.
  events_.push_front(LogEvent::make(kind, std::move(text)));
  if (events_.size() > MAX_EVENTS) events_.pop_back();
}

}  // namespace tolvane_core::engine
