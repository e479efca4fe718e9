/*
 * Drives the price engine with made-up quotes and connection changes at chosen instants, then
 * reads back its summaries, rows, routes, lead-lag pairs and event log. Time is passed in by hand
 * rather than read from a clock, so limits can be probed to the nanosecond without waiting. Quotes
 * enter through on_feed_event carrying their own receipt time, while status events are given
 * theirs beside them. check_late is the periodic step: lateness events and quote rates appear only
 * after it has run, so the order of feeding and checking matters within a test. Tables of cases
 * mostly build a fresh engine per case, because anchors, stored moves and open edges outlive a
 * single quote.
 */
#include "core/engine.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/model.hpp"
#include "platform/log/log.hpp"

namespace tolvane_core::engine {
namespace {

using namespace std::chrono_literals;
using feeds::QuoteEvent;
using feeds::StatusEvent;

// One hour past the clock's epoch, so that a test can step back from it (T0 - 1s) and still hold
// an instant after the epoch.
const Instant T0 = Instant{} + 1h;
// Also used negated: -INF is what a route shows as its best gross before any evaluation.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

constexpr Venue BINANCE = Venue::Binance;
constexpr Venue BYBIT = Venue::Bybit;
constexpr Venue MEXC = Venue::Mexc;
constexpr Venue GATE = Venue::Gate;
constexpr Venue OKX = Venue::Okx;
constexpr Venue JUPITER = Venue::Jupiter;

// The receipt time travels inside the quote, which is why on_feed_event takes no instant for it.
// Leaving network_ms out models a venue that gives no network time, which is different from a time
// of zero.
feeds::FeedEvent quote_event(Venue v, double bid, double ask, Instant at,
                             std::optional<double> network_ms = std::nullopt) {
  return QuoteEvent{.quote = {.network_ms = network_ms, .received = at, .bid = bid, .ask = ask, .venue = v},
                    .symbol = feeds::make_symbol("SOL")};
}

// Bid and ask are equal, so the mid is exactly m and the spread is zero; the gross of a route then
// depends on the two mids alone.
void feed_mid(AssetEngine& e, Venue v, double m, Instant at) { e.on_feed_event(quote_event(v, m, m, at)); }

// A quote alone does not make a venue fresh; tests with an engine of their own need this before
// they look at freshness, prices or routes.
void connect(AssetEngine& e, Venue v, Instant at) {
  e.on_feed_event(StatusEvent{.status = FeedStatus::Connected, .venue = v}, at);
}

// GoogleTest builds a new fixture for each test, so `engine` starts empty every time. The helpers
// act on that member only; a test that loops over local engines has to use the free functions
// above instead.
class Engine : public ::testing::Test {
 protected:
  // A polling interval of 6 s gives the aggregator a freshness limit of 2.5 x 6 = 15 s, against 5
  // s for the other venues.
  explicit Engine(EngineSettings s = EngineSettings::start_up(6s)) : engine(s) {}

  void status(Venue v, FeedStatus s, Instant at) { engine.on_feed_event(StatusEvent{.status = s, .venue = v}, at); }

  // Logs one connection event per venue, so tests that follow it filter the log by kind or look at
  // its front only.
  void connect_all(Instant at = T0) {
    for (Venue v : feeds::ALL_VENUES) status(v, FeedStatus::Connected, at);
  }

  void quote(Venue v, double bid, double ask, Instant at, std::optional<double> network_ms = std::nullopt) {
    engine.on_feed_event(quote_event(v, bid, ask, at, network_ms));
  }

  void mid(Venue v, double m, Instant at) { feed_mid(engine, v, m, at); }

  // The texts of the events of one kind, oldest first.
  std::vector<std::string> texts(EventKind kind) const {
    std::vector<std::string> out;
    // The engine keeps its newest event first; walking backwards lets the expected lists be
    // written in the order things happened.
    for (auto it = engine.events().rbegin(); it != engine.events().rend(); ++it) {
      if (it->kind == kind) out.push_back(it->text);
    }
    return out;
  }

  // Builds the whole detail as of `now` and copies one row out, so two calls with different
  // instants see the same state at different ages.
  VenueRow row(Venue v, Instant now) const { return engine.detail(now).venues[feeds::index(v)]; }

  AssetEngine engine;
};

TEST(EngineSettings, StartUpValues) {
  const auto s = EngineSettings::start_up(12s);
  // The fees stand in venue order: the 5 is MEXC's, third in line, and the 0 at the end is
  // Jupiter's. Net results in the tests below rest on these numbers.
  EXPECT_EQ(s.taker_fee_bps, (std::array<double, 6>{10, 10, 5, 10, 10, 0}));
  EXPECT_EQ(s.move_threshold_bps, 3.0);
  EXPECT_EQ(s.max_lag_samples, 50u);
  EXPECT_EQ(s.stale_after, 5s);
  EXPECT_EQ(s.jupiter_interval, 12s);
  EXPECT_EQ(s.pairing_window, 2s);
}

TEST(EventKind, Texts) {
  EXPECT_EQ(kind_text(EventKind::Edge), "edge");
  EXPECT_EQ(kind_text(EventKind::Stale), "stale");
  EXPECT_EQ(kind_text(EventKind::Connection), "connection");
  EXPECT_EQ(kind_text(EventKind::Listing), "listing");
}

// The element at index size / 2 of the sorted samples is taken, without averaging: {4, 1, 3, 2}
// sorts to 1, 2, 3, 4 and gives 3, not 2.5. The NaN case needs a total order, since sorting with
// plain < breaks the ordering rules std::sort relies on once a NaN is present.
TEST(MedianDelay, UpperMiddleUnderTotalOrder) {
  struct Case {
    std::vector<double> samples;
    std::optional<double> median;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{7}, 7},
      {{10, 30}, 30},
      {{30, 10, 20}, 20},
      {{4, 1, 3, 2}, 3},
      {{-5, 5}, 5},
      {{NaN, 1, 2}, 2},  // NaN sorts last
  };
  for (const auto& c : cases) EXPECT_EQ(median_delay(c.samples), c.median) << ::testing::PrintToString(c.samples);
}

TEST(SampleRing, DropsOldestBeyondCapacity) {
  SampleRing ring(3);
  for (double s : {1.0, 2.0, 3.0, 4.0, 5.0}) ring.push(s);
  EXPECT_EQ(ring.samples(), (std::vector<double>{3, 4, 5}));
  // With a capacity of zero a push must leave the ring empty, which also rules out storing first
  // and keeping at least one.
  SampleRing none(0);
  none.push(1);
  EXPECT_TRUE(none.empty());
}

TEST_F(Engine, MoveThresholdInBasisPoints) {
  // Binance's second quote moves (or not) 3.0 vs 2.99 bps from its anchor;
  // Bybit then moves 100 ms later, so a move shows as one delay sample.
  struct Case {
    double second_mid;
    bool moves;
    bool up;
  };
  const Case cases[] = {
      {100.03, true, true}, {100.0299, false, true}, {99.97, true, false}, {99.9701, false, false}};
  for (const auto& c : cases) {
    AssetEngine e(EngineSettings::start_up(6s));
    feed_mid(e, BINANCE, 100, T0);
    feed_mid(e, BYBIT, 100, T0);
    // Bybit's later move of one percent is far above the threshold, so whether a sample appears
    // depends on this quote alone.
    feed_mid(e, BINANCE, c.second_mid, T0 + 100ms);
    // Only moves in the same direction pair up, so Bybit has to follow Binance's side; otherwise a
    // missing sample would prove nothing about the threshold.
    feed_mid(e, BYBIT, c.up ? 101 : 99, T0 + 200ms);
    const auto d = e.detail(T0 + 200ms);
    EXPECT_EQ(d.moves_measured, c.moves ? 1u : 0u) << c.second_mid;
  }
}

// Both prices and the lower threshold are exact in binary, so no rounding can tip the comparison:
// 9.765625 must count as reached, and 9.765626, a millionth more, must not.
TEST(EngineMoves, AMoveExactlyAtTheThresholdCounts) {
  // 1 -> 1 + 2^-10 is exactly 9.765625 bps, so the boundary is hit exactly.
  for (double threshold : {9.765625, 9.765626}) {
    auto settings = EngineSettings::start_up(6s);
    settings.move_threshold_bps = threshold;
    AssetEngine e(settings);
    feed_mid(e, BINANCE, 1.0, T0);
    feed_mid(e, BYBIT, 1.0, T0);
    feed_mid(e, BINANCE, 1.0009765625, T0 + 100ms);
    feed_mid(e, BYBIT, 1.0009765625, T0 + 200ms);
    EXPECT_EQ(e.detail(T0 + 1s).moves_measured, threshold == 9.765625 ? 1u : 0u) << threshold;
  }
}

// A reconnection starts from a new anchor. Had 100 survived the gap, Binance's 110 would be an up
// move at T0 + 2s, Bybit's up move 100 ms later would pair with it, and one sample would be
// measured instead of none.
TEST_F(Engine, FirstQuoteAfterConnectionSetsTheAnchor) {
  connect_all();
  mid(BINANCE, 100, T0);
  status(BINANCE, FeedStatus::Disconnected, T0 + 1s);
  status(BINANCE, FeedStatus::Connected, T0 + 2s);
  mid(BINANCE, 110, T0 + 2s);   // new anchor, no move
  mid(BYBIT, 100, T0 + 2s);
  mid(BYBIT, 110, T0 + 2100ms);  // a move with nothing to pair with
  EXPECT_EQ(engine.detail(T0 + 3s).moves_measured, 0u);
}

TEST_F(Engine, PairingWindowKeepsExactlyTwoSeconds) {
  struct Case {
    std::chrono::nanoseconds gap;
    std::uint64_t samples;
  };
  // The window includes its far end: a follower exactly 2 s behind still pairs, one nanosecond
  // more and it does not.
  const Case cases[] = {{120ms, 1}, {2s, 1}, {2s + 1ns, 0}};
  for (const auto& c : cases) {
    AssetEngine e(EngineSettings::start_up(6s));
    // The anchors are set a second early so that the first real move falls exactly on T0 and the
    // gap is the whole delay.
    feed_mid(e, BINANCE, 100, T0 - 1s);
    feed_mid(e, GATE, 100, T0 - 1s);
    feed_mid(e, BINANCE, 101, T0);
    feed_mid(e, GATE, 101, T0 + c.gap);
    const auto d = e.detail(T0 + c.gap);
    EXPECT_EQ(d.moves_measured, c.samples) << c.gap.count();
    if (c.samples == 1) {
      ASSERT_EQ(d.lead_lag.size(), 1u);
      const double gap_ms = std::chrono::duration<double, std::milli>(c.gap).count();
      EXPECT_EQ(d.lead_lag[0].median_delay_ms, gap_ms);
    }
  }
}

// The reported delay is positive whichever venue moves first; the order of the moves shows only in
// who is named leader. Each pairing is run both ways round, so a result that simply named the
// earlier venue in the list would fail.
TEST_F(Engine, SampleSignFollowsVenueOrder) {
  struct Case {
    Venue first, second;
    Venue leader, follower;
  };
  const Case cases[] = {
      {BINANCE, BYBIT, BINANCE, BYBIT},
      {BYBIT, BINANCE, BYBIT, BINANCE},
      {OKX, MEXC, OKX, MEXC},
      {MEXC, OKX, MEXC, OKX},
  };
  for (const auto& c : cases) {
    AssetEngine e(EngineSettings::start_up(6s));
    feed_mid(e, c.first, 100, T0);
    feed_mid(e, c.second, 100, T0);
    feed_mid(e, c.first, 101, T0 + 1s);
    feed_mid(e, c.second, 101, T0 + 1s + 120ms);
    const auto d = e.detail(T0 + 2s);
    ASSERT_EQ(d.lead_lag.size(), 1u);
    // One sample is enough to list the pair but not to call it reliable, which takes five.
    EXPECT_EQ(d.lead_lag[0], (LeadLag{.leader = c.leader, .follower = c.follower, .median_delay_ms = 120,
                                      .moves_matched = 1, .reliable = false}));
    // The follower lags only once the pair is reliable.
    EXPECT_FALSE(d.venues[feeds::index(c.follower)].lag_ms);
  }
}

TEST_F(Engine, OneMovePerVenueAndDirection) {
  for (Venue v : {BINANCE, BYBIT, MEXC, GATE}) mid(v, 100, T0);
  mid(BINANCE, 101, T0 + 1s);
  // While Binance's first up move is still within the window, a second one adds nothing. Storing
  // it would let Bybit's move at 300 ms pair at 200 ms as well, or in place of the first.
  mid(BINANCE, 102, T0 + 1s + 100ms);  // same venue, same direction: not stored
  mid(BYBIT, 101, T0 + 1s + 300ms);    // pairs with the first Binance move only
  auto d = engine.detail(T0 + 2s);
  ASSERT_EQ(d.lead_lag.size(), 1u);
  EXPECT_EQ(d.lead_lag[0].median_delay_ms, 300);
  mid(MEXC, 99, T0 + 1s + 400ms);  // the other direction pairs with nothing
  EXPECT_EQ(engine.detail(T0 + 2s).moves_measured, 1u);
  // Gate's up move pairs with Binance's and Bybit's but not with MEXC's down move, so the count
  // goes from 1 to 3.
  mid(GATE, 101, T0 + 1s + 500ms);  // follows both earlier up moves
  EXPECT_EQ(engine.detail(T0 + 2s).moves_measured, 3u);
  // The anchor followed the unstored move to 102, so 101 is a move down
  // (from an anchor left at 101 it would be none); it follows MEXC's.
  mid(BINANCE, 101.0, T0 + 1s + 700ms);
  EXPECT_EQ(engine.detail(T0 + 2s).moves_measured, 4u);
  // OKX's first quote only sets its anchor, whatever its date, so the count changes with the next
  // line alone.
  mid(OKX, 100, T0 + 1s);
  mid(OKX, 99, T0 + 1s + 800ms);  // follows MEXC's and Binance's down moves
  EXPECT_EQ(engine.detail(T0 + 2s).moves_measured, 6u);
}

// An age equal to the limit is already stale. The aggregator's limit is the larger of stale_after
// and 2.5 times its interval: 12 s gives 30 s, while 1 s would give 2.5 s and is raised to 5 s.
TEST_F(Engine, FreshnessLimits) {
  struct Case {
    Venue venue;
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds age;
    bool fresh;
  };
  const Case cases[] = {
      {BINANCE, 6s, 4999ms, true},     {BINANCE, 6s, 5s, false},   {OKX, 6s, 0s, true},
      {OKX, 6s, -1s, true},            // a quote dated after now counts as just received
      {JUPITER, 12s, 29999ms, true},   {JUPITER, 12s, 30s, false},  // 2.5 x the interval
      {JUPITER, 1s, 4999ms, true},     {JUPITER, 1s, 5s, false},    // never below stale_after
      {JUPITER, 2s + 1ns, 5s + 1ns, true},   // 2.5 x (2 s + 1 ns) = 5 s + 2.5 ns, cut to 5 s + 2 ns
      {JUPITER, 2s + 1ns, 5s + 2ns, false},
  };
  for (const auto& c : cases) {
    AssetEngine e(EngineSettings::start_up(c.interval));
    connect(e, c.venue, T0);
    feed_mid(e, c.venue, 1, T0);
    EXPECT_EQ(e.is_fresh(c.venue, T0 + c.age), c.fresh) << display_name(c.venue) << " " << c.age.count();
    // The summary's count has to agree with is_fresh at the same instant; only one venue is
    // connected, so it can be 0 or 1.
    EXPECT_EQ(e.summary(T0 + c.age).venues_fresh, c.fresh ? 1u : 0u);
  }
}

// The quote's age is zero throughout, so only the status can change the answer. It also shows that
// a quote received before Connected is kept: the venue turns fresh without sending another.
TEST_F(Engine, OnlyConnectedVenuesAreFresh) {
  mid(BINANCE, 100, T0);
  EXPECT_FALSE(engine.is_fresh(BINANCE, T0));  // still Connecting
  status(BINANCE, FeedStatus::Connected, T0);
  EXPECT_TRUE(engine.is_fresh(BINANCE, T0));
  status(BINANCE, FeedStatus::Disconnected, T0);
  EXPECT_FALSE(engine.is_fresh(BINANCE, T0));
}

// Unlike the median of delays, an even count averages the two middle mids: 4 and 1 give 2.5. Below
// two fresh venues there is no price at all. The outlier 600 leaves the result at (3 + 4) / 2 =
// 3.5.
TEST_F(Engine, MedianPrice) {
  struct Case {
    std::vector<double> mids;  // Binance, Bybit, ... in venue order
    std::optional<double> median;
  };
  const Case cases[] = {
      {{}, std::nullopt},     {{5}, std::nullopt},        {{4, 1}, 2.5},
      {{1, 2, 10}, 2},        {{4, 3, 2, 1}, 2.5},        {{1, 2, 3, 4, 5, 600}, 3.5},
  };
  for (const auto& c : cases) {
    AssetEngine e(EngineSettings::start_up(6s));
    for (std::size_t k = 0; k < c.mids.size(); ++k) {
      const Venue v = feeds::ALL_VENUES[k];
      connect(e, v, T0);
      // Half a unit either side keeps the mid exact in binary and, for the smallest mid of 1,
      // leaves the bid at 0.5, above zero as a usable price must be.
      e.on_feed_event(quote_event(v, c.mids[k] - 0.5, c.mids[k] + 0.5, T0));
    }
    EXPECT_EQ(e.reference_price(T0 + 1s), c.median) << ::testing::PrintToString(c.mids);
    EXPECT_EQ(e.summary(T0 + 1s).price_usd, c.median);
  }
}

// Gross is (sell bid - buy ask) / 100 here: (101 - 99) / 100 is exactly 200 bps, where dividing by
// the buy price of 99 would give about 202. Net takes off both taker fees, 10 + 10, leaving 180.
TEST_F(Engine, RoutesGrossNetAndOrder) {
  connect_all();
  mid(BINANCE, 101, T0);
  mid(BYBIT, 99, T0);
  mid(OKX, 100, T0);
  const auto routes = engine.routes(T0 + 1s);
  // Routes are ordered pairs of fresh venues, losing ones included: three venues give 3 x 2 = 6.
  // The three connected venues without a quote add none.
  ASSERT_EQ(routes.size(), 6u);
  EXPECT_EQ(routes[0].buy_on, BYBIT);
  EXPECT_EQ(routes[0].sell_on, BINANCE);
  EXPECT_EQ(routes[0].gross_bps, 200.0);
  EXPECT_EQ(routes[0].net_bps, 180.0);
  for (std::size_t k = 1; k < routes.size(); ++k) EXPECT_GE(routes[k - 1].gross_bps, routes[k].gross_bps);
  EXPECT_EQ(routes.back().buy_on, BINANCE);
  EXPECT_EQ(routes.back().sell_on, BYBIT);
  EXPECT_EQ(routes.back().gross_bps, -200.0);
  // Fees are taken off a loss too, so the mirrored route goes from -200 down to -220.
  EXPECT_EQ(routes.back().net_bps, -220.0);
  EXPECT_EQ(engine.summary(T0 + 1s).best_gross_bps, 200.0);
}

// Every pair has the same gross, (99.9 - 100.1) / 100 = -20 bps, so the sort has nothing to go by
// and must be stable: buying venue first, then selling venue, both in venue order.
TEST_F(Engine, EqualGrossKeepsGenerationOrder) {
  connect_all();
  for (Venue v : {BINANCE, MEXC, JUPITER}) quote(v, 99.9, 100.1, T0);
  const auto routes = engine.routes(T0);
  std::vector<std::pair<Venue, Venue>> order;
  for (const auto& r : routes) order.emplace_back(r.buy_on, r.sell_on);
  EXPECT_EQ(order, (std::vector<std::pair<Venue, Venue>>{
                       {BINANCE, MEXC}, {BINANCE, JUPITER}, {MEXC, BINANCE},
                       {MEXC, JUPITER}, {JUPITER, BINANCE}, {JUPITER, MEXC}}));
  // Index 1 is Binance to Jupiter: only Binance's 10 bps come off.
  EXPECT_EQ(routes[1].net_bps, routes[1].gross_bps - 10.0);  // Jupiter's fee is 0
}

TEST_F(Engine, OneFreshVenueGivesNoMedianNoRouteNoDeviation) {
  connect_all();
  mid(BINANCE, 100, T0);
  const auto s = engine.summary(T0);
  EXPECT_FALSE(s.price_usd);
  EXPECT_FALSE(s.best_gross_bps);
  const auto d = engine.detail(T0);
  EXPECT_TRUE(d.routes.empty());
  EXPECT_FALSE(d.venues[0].vs_median_bps);
  // The venue's own figures remain when those that need a second venue are missing.
  EXPECT_EQ(d.venues[0].bid, 100.0);
}

// Each route has an open flag that lets it log once. At 200 ms the gross is 0.2 / 100.9, about
// 19.8 bps, just under the 20 bps of fees, so the flag clears and the return to 99 logs again.
// Losing the route to staleness does not clear it: Bybit's quote is 5.7 s old at 6000 ms, yet its
// return at 6100 ms adds no event.
TEST_F(Engine, EdgeOpensOncePerPositiveStretch) {
  connect_all();
  mid(BINANCE, 101, T0);
  struct Step {
    Venue venue;
    double mid;
    std::chrono::milliseconds at;
    std::size_t edges_after;
  };
  const Step steps[] = {
      {BYBIT, 99, 0ms, 1},        // buy Bybit, sell Binance: net +180
      {BYBIT, 99.5, 100ms, 1},    // still positive
      {BYBIT, 100.8, 200ms, 1},   // net below zero: the pair closes
      {BYBIT, 99, 300ms, 2},      // opens again
      {BINANCE, 101, 6000ms, 2},  // Bybit is stale now: no route, the flag stays
      {BYBIT, 99, 6100ms, 2},     // back, still positive: nothing new
  };
  for (const auto& s : steps) {
    mid(s.venue, s.mid, T0 + s.at);
    EXPECT_EQ(texts(EventKind::Edge).size(), s.edges_after) << s.at.count();
  }
  EXPECT_EQ(texts(EventKind::Edge)[0],
            "Buy Bybit / sell Binance: +200.00 bps (+2.0000 %) gross, +180.00 bps (+1.8000 %) net");
}

// Fees of 100 + 100 bps use up the gross of 200 exactly. Opening takes a net strictly above zero,
// so the route is listed and nothing is logged.
TEST(EngineEdges, NetOfExactlyZeroOpensNothing) {
  auto settings = EngineSettings::start_up(6s);
  settings.taker_fee_bps[0] = 100;
  settings.taker_fee_bps[1] = 100;
  AssetEngine e(settings);
  for (Venue v : feeds::ALL_VENUES) connect(e, v, T0);
  feed_mid(e, BINANCE, 101, T0);
  feed_mid(e, BYBIT, 99, T0);
  // The route is there, with a net of exactly zero.
  const auto routes = e.routes(T0);
  const auto route = std::find_if(routes.begin(), routes.end(),
                                  [](const Route& r) { return r.buy_on == BYBIT && r.sell_on == BINANCE; });
  ASSERT_NE(route, routes.end());
  EXPECT_EQ(route->gross_bps, 200.0);
  EXPECT_EQ(route->net_bps, 0.0);
  // The log holds the connections, and no edge.
  const auto events = e.events();
  ASSERT_EQ(events.size(), feeds::ALL_VENUES.size());
  for (const auto& ev : events) EXPECT_EQ(ev.kind, EventKind::Connection) << ev.text;
}

TEST_F(Engine, EdgesOfOneQuoteComeInRouteOrder) {
  connect_all();
  mid(BINANCE, 101, T0);
  mid(BYBIT, 102, T0);
  // The median is now 101, so selling on Bybit gives 4 / 101, about 396 bps, and on Binance 3 /
  // 101, about 297. Both open on this one quote and are logged largest gross first.
  mid(OKX, 98, T0 + 1ms);  // opens buy OKX on both, Bybit's gross larger
  const auto edges = texts(EventKind::Edge);
  ASSERT_GE(edges.size(), 3u);
  // rfind with position 0 can match only at the start, which makes it a prefix test; the figures
  // after the colon are left out of it.
  EXPECT_EQ(edges[edges.size() - 2].rfind("Buy OKX / sell Bybit:", 0), 0u) << edges[edges.size() - 2];
  EXPECT_EQ(edges[edges.size() - 1].rfind("Buy OKX / sell Binance:", 0), 0u) << edges[edges.size() - 1];
}

TEST_F(Engine, BestGrossSeen) {
  connect_all();
  mid(BINANCE, 101, T0);
  mid(BYBIT, 99, T0);
  // The gross falls to 1 / 100.5, about 99.5 bps, but the best seen must stay at 200.
  mid(BYBIT, 100, T0 + 1s);
  auto d = engine.detail(T0 + 1s);
  EXPECT_EQ(d.routes[0].buy_on, BYBIT);
  EXPECT_EQ(d.routes[0].best_gross_bps_seen, 200.0);
  EXPECT_LT(d.routes[0].gross_bps, 200.0);
}

// The best gross is recorded as quotes arrive, not on status changes and not by detail. Both
// quotes here arrive while the other venue is missing or disconnected, so the pair is never
// evaluated; the last Connected makes both fresh (2 s and 1 s old) and two routes appear with no
// best yet.
TEST_F(Engine, PairNeverEvaluatedShowsNegativeInfinity) {
  status(BINANCE, FeedStatus::Connected, T0);
  mid(BINANCE, 101, T0);  // Bybit has no quote yet
  status(BINANCE, FeedStatus::Disconnected, T0 + 1s);
  status(BYBIT, FeedStatus::Connected, T0 + 1s);
  mid(BYBIT, 99, T0 + 1s);  // Binance is not fresh
  status(BINANCE, FeedStatus::Connected, T0 + 2s);
  const auto d = engine.detail(T0 + 2s);
  ASSERT_EQ(d.routes.size(), 2u);
  for (const auto& r : d.routes) EXPECT_EQ(r.best_gross_bps_seen, -INF);
}

TEST_F(Engine, LateAndQuotingAgain) {
  connect_all();
  mid(BINANCE, 100, T0);
  struct Step {
    std::chrono::milliseconds check_at;
    std::optional<std::chrono::milliseconds> quote_before;
    std::vector<std::string> stale_events;
  };
  const Step steps[] = {
      {1000ms, {}, {}},
      {4999ms, {}, {}},
      {5000ms, {}, {"Binance is late: no quote for 5.0s"}},
      {5050ms, {}, {"Binance is late: no quote for 5.0s"}},
      {6000ms, 6000ms, {"Binance is late: no quote for 5.0s", "Binance quoting again"}},
      {6050ms, {}, {"Binance is late: no quote for 5.0s", "Binance quoting again"}},
  };
  for (const auto& s : steps) {
    // The quote goes in before the check of the same instant, so that check already finds the
    // venue fresh.
    if (s.quote_before) mid(BINANCE, 100, T0 + *s.quote_before);
    engine.check_late(T0 + s.check_at);
    EXPECT_EQ(texts(EventKind::Stale), s.stale_events) << s.check_at.count();
  }
}

// An interval of 12 s moves the aggregator's limit to 30 s, and the text follows it. At 29 s the
// front of the log is still the connection.
TEST(EngineLate, AggregatorLimitInItsText) {
  AssetEngine e(EngineSettings::start_up(12s));
  connect(e, JUPITER, T0);
  feed_mid(e, JUPITER, 1, T0);
  e.check_late(T0 + 29s);
  EXPECT_EQ(e.events().front().kind, EventKind::Connection);
  e.check_late(T0 + 30s);
  EXPECT_EQ(e.events().front().kind, EventKind::Stale);
  EXPECT_EQ(e.events().front().text, "Jupiter is late: no quote for 30.0s");
}

TEST_F(Engine, DisconnectLogsAtOnceAndLateAtTheNextCheck) {
  connect_all();
  mid(OKX, 100, T0);
  engine.check_late(T0);
  status(OKX, FeedStatus::Disconnected, T0 + 1s);
  EXPECT_EQ(engine.events().front().text, "OKX disconnected, reconnecting");
  EXPECT_EQ(engine.events().front().kind, EventKind::Connection);
  // The quote is only 1.05 s old, but a disconnected venue is not fresh, and that alone makes it
  // late. The text still gives the 5.0 s limit.
  engine.check_late(T0 + 1050ms);
  EXPECT_EQ(engine.events().front().text, "OKX is late: no quote for 5.0s");
}

TEST_F(Engine, VenuesThatNeverQuotedAreNeverLate) {
  connect_all();
  engine.check_late(T0);
  // 60 s is beyond both limits, 5 s and 15 s, so only the lack of a quote can keep the log empty.
  engine.check_late(T0 + 60s);
  EXPECT_TRUE(texts(EventKind::Stale).empty());
}

// Lateness counts from the first time a venue holds a quote while connected:
// the aggregator's poller sends a round's quote before the Connected that
// follows it, on its first round and on the first after a failure.
TEST_F(Engine, LatenessStartsOnceAQuoteIsHeldWhileConnected) {
  enum class Do { Quote, Connected, Connecting, Disconnected, Check };
  struct Step {
    std::chrono::milliseconds at;
    Do what;
  };
  struct Case {
    const char* name;
    Venue venue;
    std::vector<Step> steps;
    std::vector<std::string> stale_events;
  };
  // 2.5 times the 6 s interval set for every case below.
  const std::string jupiter_late = "Jupiter is late: no quote for 15.0s";
  // The steps run in order and only the final list of stale events is compared. A quote held
  // without a connection starts nothing, however old it gets, but connecting with a quote already
  // 28 s old makes the venue late at the next check. Once lateness counts, leaving Connected does
  // not stop it. In the last case the quote at 17 s does not end the lateness by itself, as the
  // venue is still disconnected.
  const Case cases[] = {
      {"quoted before its first Connected, checked in between",
       JUPITER,
       {{0ms, Do::Quote}, {0ms, Do::Check}, {1ms, Do::Connected}, {2ms, Do::Check}, {14'999ms, Do::Check}},
       {}},
      {"the same, then silent past the limit",
       JUPITER,
       {{0ms, Do::Quote}, {0ms, Do::Check}, {1ms, Do::Connected}, {2ms, Do::Check}, {15'000ms, Do::Check}},
       {jupiter_late}},
      {"a quote that comes while it stays Connecting",
       JUPITER,
       {{0ms, Do::Quote}, {0ms, Do::Check}, {60'000ms, Do::Check}},
       {}},
      {"connected without a quote, the first quote while disconnected",
       JUPITER,
       {{0ms, Do::Connected}, {1'000ms, Do::Disconnected}, {2'000ms, Do::Quote}, {2'000ms, Do::Check},
        {2'001ms, Do::Connected}, {2'002ms, Do::Check}},
       {}},
      {"connected without a quote, quoted while disconnected, connected once the quote is old",
       JUPITER,
       {{0ms, Do::Connected}, {1'000ms, Do::Disconnected}, {2'000ms, Do::Quote}, {30'000ms, Do::Check},
        {30'001ms, Do::Connected}, {30'002ms, Do::Check}},
       {jupiter_late}},
      {"quoting while connected, then Connecting and silent past the limit",
       BINANCE,
       {{0ms, Do::Connected}, {0ms, Do::Quote}, {0ms, Do::Check}, {1'000ms, Do::Connecting}, {6'000ms, Do::Check}},
       {"Binance is late: no quote for 5.0s"}},
      {"quoting while connected, disconnected past the limit, then a new round",
       JUPITER,
       {{0ms, Do::Connected}, {0ms, Do::Quote}, {0ms, Do::Check}, {1'000ms, Do::Disconnected},
        {16'000ms, Do::Check}, {17'000ms, Do::Quote}, {17'000ms, Do::Check}, {17'001ms, Do::Connected},
        {17'002ms, Do::Check}},
       {jupiter_late, "Jupiter quoting again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The helpers work on the fixture's engine, so it is replaced for each case; a connection or
    // quote left from the case before would change when lateness starts.
    engine = AssetEngine(EngineSettings::start_up(6s));
    for (const Step& step : c.steps) {
      const Instant at = T0 + step.at;
      switch (step.what) {
        case Do::Quote:
          mid(c.venue, 100, at);
          break;
        case Do::Check:
          engine.check_late(at);
          break;
        case Do::Connected:
          status(c.venue, FeedStatus::Connected, at);
          break;
        case Do::Connecting:
          status(c.venue, FeedStatus::Connecting, at);
          break;
        case Do::Disconnected:
          status(c.venue, FeedStatus::Disconnected, at);
          break;
      }
    }
    EXPECT_EQ(texts(EventKind::Stale), c.stale_events);
  }
}

TEST_F(Engine, ConnectionChanges) {
  status(BINANCE, FeedStatus::Connected, T0);
  // A repeated status must not restart the listing clock: measured from T0 + 10s the venue would
  // be only 5 s old at the check below and not yet marked.
  status(BINANCE, FeedStatus::Connected, T0 + 10s);  // same status: nothing at all
  EXPECT_EQ(texts(EventKind::Connection), std::vector<std::string>{"Binance connected"});
  EXPECT_TRUE(row(BINANCE, T0 + 15s).not_listed);  // the clock still runs from T0
  // Leaving Connected ends the wait for a first quote, so even at 60 s the venue is not called
  // unlisted.
  status(BINANCE, FeedStatus::Connecting, T0 + 16s);
  EXPECT_EQ(texts(EventKind::Connection).size(), 1u);  // silently
  EXPECT_FALSE(row(BINANCE, T0 + 60s).not_listed);
  EXPECT_EQ(row(BINANCE, T0 + 60s).connection, FeedStatus::Connecting);
  // MEXC had not been connected before; going straight to Disconnected is still logged.
  status(MEXC, FeedStatus::Disconnected, T0);
  EXPECT_EQ(engine.events().front().text, "MEXC disconnected, reconnecting");
}

TEST_F(Engine, NotListedAfterFifteenSecondsConnected) {
  status(GATE, FeedStatus::Connected, T0);
  struct Case {
    std::chrono::milliseconds at;
    bool not_listed;
  };
  // Fifteen seconds exactly is enough. venues_listing counts the venues not marked as unlisted, so
  // the five that were not connected still count and the sum falls from 6 to 5, not to 0.
  for (const auto& c : {Case{14900ms, false}, Case{15000ms, true}, Case{60000ms, true}}) {
    EXPECT_EQ(row(GATE, T0 + c.at).not_listed, c.not_listed) << c.at.count();
    EXPECT_EQ(engine.summary(T0 + c.at).venues_listing, c.not_listed ? 5u : 6u);
  }
  // One quote settles the matter even though it comes after the mark was shown: the count returns
  // to 6 and stays there when the quote is 539 s old.
  mid(GATE, 1, T0 + 61s);
  EXPECT_FALSE(row(GATE, T0 + 600s).not_listed);  // for good, also once stale
  EXPECT_EQ(engine.summary(T0 + 600s).venues_listing, 6u);
}

// The rate changes only when a check finds a second complete, and shows the last completed count
// until then. Quotes are fed before the check, so the one at 1000 ms belongs to the second just
// ending: 3 + 2 + 1 = 6. The four at 1500 ms show up at 2050 ms, and a second without quotes
// brings the rate back to 0.
TEST_F(Engine, QuotesPerSecondCountsCompletedSeconds) {
  connect_all();
  struct Step {
    int quotes;
    std::chrono::milliseconds check_at;
    std::uint32_t per_sec;
  };
  const Step steps[] = {
      {3, 0ms, 0},    // starts the first second
      {2, 999ms, 0},  // not complete yet
      {1, 1000ms, 6},
      {4, 1500ms, 6},
      {0, 2050ms, 4},
      {0, 3100ms, 0},
  };
  for (const auto& s : steps) {
    for (int k = 0; k < s.quotes; ++k) mid(BYBIT, 100, T0 + s.check_at);
    engine.check_late(T0 + s.check_at);
    EXPECT_EQ(row(BYBIT, T0 + s.check_at).quotes_per_sec, s.per_sec) << s.check_at.count();
  }
}

TEST_F(Engine, VenueRowFields) {
  connect_all();
  quote(BINANCE, 99, 101, T0, 12.0);
  // A negative network time is kept as it came, neither dropped nor raised to zero.
  quote(BYBIT, 100, 102, T0, -3.0);
  quote(JUPITER, 100, 100, T0);
  const auto d = engine.detail(T0 + 1500ms);
  ASSERT_EQ(d.venues.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(d.venues[k].venue, feeds::ALL_VENUES[k]);
  const auto& b = d.venues[0];
  EXPECT_EQ(b.connection, FeedStatus::Connected);
  EXPECT_EQ(b.bid, 99.0);
  EXPECT_EQ(b.ask, 101.0);
  // The spread is taken over the venue's own mid: (101 - 99) / 100 is 200 bps.
  EXPECT_EQ(b.spread_bps, 200.0);
  EXPECT_EQ(b.age_ms, 1500u);
  EXPECT_EQ(b.vs_median_bps, 0.0);  // the median of 100, 101 and 100
  EXPECT_EQ(d.venues[1].vs_median_bps, 100.0);
  EXPECT_EQ(b.network_ms, 12.0);
  EXPECT_FALSE(b.interval_ms);
  EXPECT_EQ(b.taker_fee_bps, 10.0);
  EXPECT_FALSE(b.stale);
  EXPECT_EQ(d.venues[1].network_ms, -3.0);
  const auto& j = d.venues[5];
  // Only the polled venue has an interval; the streaming rows leave it empty.
  EXPECT_EQ(j.interval_ms, 6000u);
  EXPECT_FALSE(j.lag_ms);
  EXPECT_FALSE(j.network_ms);
  EXPECT_EQ(j.taker_fee_bps, 0.0);
  const auto& m = d.venues[2];  // connected, never quoted
  EXPECT_FALSE(m.bid);
  EXPECT_FALSE(m.age_ms);
  // A venue without a quote counts as stale even while connected; its age stays empty rather than
  // zero.
  EXPECT_TRUE(m.stale);
  EXPECT_EQ(m.taker_fee_bps, 5.0);
  // Seen from a second before the quote arrived, the age is held at zero.
  EXPECT_EQ(engine.detail(T0 - 1s).venues[0].age_ms, 0u);  // never negative
}

// Both venues climb by more than 500 bps a step, 10 ms apart, which would pair every time if the
// aggregator's quotes counted as moves. They still update its row: the last bid is 100 + 10 x 9 =
// 190.
TEST_F(Engine, AggregatorQuotesNeverMove) {
  connect_all();
  for (int k = 0; k < 10; ++k) {
    mid(JUPITER, 100 + 10 * k, T0 + k * 100ms);
    mid(BINANCE, 100 + 10 * k, T0 + k * 100ms + 10ms);
  }
  const auto d = engine.detail(T0 + 1s);
  EXPECT_EQ(d.moves_measured, 0u);
  EXPECT_TRUE(d.lead_lag.empty());
  EXPECT_EQ(d.venues[5].bid, 190.0);
}

TEST_F(Engine, LagAndReliabilityFromFiveSamples) {
  // Binance leads Bybit by 100 ms, n times; each round more than 2 s apart.
  for (int n : {4, 5}) {
    AssetEngine e(EngineSettings::start_up(6s));
    double price = 100;
    feed_mid(e, BINANCE, price, T0);
    feed_mid(e, BYBIT, price, T0);
    for (int k = 1; k <= n; ++k) {
      price *= 1.01;
      // Rounds 3 s apart put the previous round's moves outside the 2 s window, so each round
      // yields exactly one sample and each new up move is stored.
      feed_mid(e, BINANCE, price, T0 + k * 3s);
      feed_mid(e, BYBIT, price, T0 + k * 3s + 100ms);
    }
    const auto d = e.detail(T0 + 60s);
    ASSERT_EQ(d.lead_lag.size(), 1u);
    EXPECT_EQ(d.lead_lag[0].moves_matched, static_cast<std::uint64_t>(n));
    EXPECT_EQ(d.lead_lag[0].reliable, n >= 5);
    if (n >= 5) {
      // A leader's lag is negative and a follower's positive. Lags need no fresh quote: nothing is
      // connected here and the last quote is about 45 s old.
      EXPECT_EQ(d.venues[0].lag_ms, -100.0);
      EXPECT_EQ(d.venues[1].lag_ms, 100.0);
    } else {
      EXPECT_FALSE(d.venues[0].lag_ms);
      EXPECT_FALSE(d.venues[1].lag_ms);
    }
  }
}

TEST_F(Engine, LeadLagSortedByDelayThenPairOrder) {
  // Binance -> Bybit 100 ms, Binance -> Okx 300 ms, Bybit -> Okx 200 ms,
  // then Mexc -> Gate 300 ms (ties with Binance/Okx, which comes first).
  for (Venue v : {BINANCE, BYBIT, OKX, MEXC, GATE}) mid(v, 100, T0);
  // Three up moves within the window make three pairs, as OKX follows both Binance (300 ms) and
  // Bybit (200 ms).
  mid(BINANCE, 101, T0 + 1s);
  mid(BYBIT, 101, T0 + 1100ms);
  mid(OKX, 101, T0 + 1300ms);
  // 3.7 s after OKX's move, so MEXC and Gate pair with each other and with none of the first
  // group.
  mid(MEXC, 101, T0 + 5s);
  mid(GATE, 101, T0 + 5300ms);
  const auto d = engine.detail(T0 + 6s);
  std::vector<std::tuple<Venue, Venue, double>> got;
  for (const auto& l : d.lead_lag) got.emplace_back(l.leader, l.follower, l.median_delay_ms);
  EXPECT_EQ(got, (std::vector<std::tuple<Venue, Venue, double>>{
                     {BINANCE, OKX, 300}, {MEXC, GATE, 300}, {BYBIT, OKX, 200}, {BINANCE, BYBIT, 100}}));
}

// The venue earlier in venue order is named leader only for a delay above zero; an exact tie falls
// to the other side. The rule is arbitrary but fixed, so the answer does not flicker.
TEST_F(Engine, ZeroMedianNamesTheLaterVenueLeader) {
  for (Venue v : {BINANCE, BYBIT}) mid(v, 100, T0);
  mid(BINANCE, 101, T0 + 1s);
  mid(BYBIT, 101, T0 + 1s);
  const auto d = engine.detail(T0 + 2s);
  ASSERT_EQ(d.lead_lag.size(), 1u);
  EXPECT_EQ(d.lead_lag[0].leader, BYBIT);
  EXPECT_EQ(d.lead_lag[0].follower, BINANCE);
  EXPECT_EQ(d.lead_lag[0].median_delay_ms, 0.0);
}

// Dropping one 10 leaves 25 of each value, and the upper middle, index 25, is 20. With all 51
// kept, index 25 would be the last of the 26 tens, so the median itself shows whether the oldest
// sample went.
TEST_F(Engine, DelayCellKeepsTheNewestFiftySamples) {
  // 26 samples of 10 ms, then 25 of 20 ms: the 51st pushes out a 10.
  double price = 100;
  mid(BINANCE, price, T0);
  mid(BYBIT, price, T0);
  for (int k = 1; k <= 51; ++k) {
    price *= 1.01;
    mid(BINANCE, price, T0 + k * 3s);
    mid(BYBIT, price, T0 + k * 3s + (k <= 26 ? 10ms : 20ms));
  }
  const auto d = engine.detail(T0 + 200s);
  ASSERT_EQ(d.lead_lag.size(), 1u);
  EXPECT_EQ(d.lead_lag[0].moves_matched, 50u);
  // The total counts the samples held now, not the moves paired since the start.
  EXPECT_EQ(d.moves_measured, 50u);
  EXPECT_EQ(d.lead_lag[0].median_delay_ms, 20.0);
}

TEST_F(Engine, NetworkSamplesKeepTheNewestTwoHundred) {
  connect_all();
  // 101 ones, then 100 twos. Once the oldest is dropped the upper middle, index 100 of 200, is a
  // 2; among all 201 it would be a 1.
  for (int k = 0; k < 201; ++k) quote(BINANCE, 100, 100, T0, k <= 100 ? 1.0 : 2.0);
  EXPECT_EQ(row(BINANCE, T0).network_ms, 2.0);  // 100 of each left
}

TEST_F(Engine, EventLogKeepsTheNewestTwoHundred) {
  // 201 events for 200 places: e0 is the one pushed out, and the newest stays at the front.
  for (int k = 0; k <= 200; ++k) engine.push_event(EventKind::Listing, "e" + std::to_string(k));
  const auto d = engine.detail(T0);
  ASSERT_EQ(d.events.size(), 200u);
  EXPECT_EQ(d.events.front().text, "e200");
  EXPECT_EQ(d.events.back().text, "e1");
  EXPECT_EQ(d.events.front().kind, EventKind::Listing);
}

TEST_F(Engine, PushEventLogsTheTextAlone) {
  // Has to be in place before the push, as it is what collects the log records.
  platform::log::Capture capture;
  engine.push_event(EventKind::Listing, "SOL: listed");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::Info);
  EXPECT_EQ(records[0].target, "tolvane_core::engine");
  EXPECT_EQ(records[0].message, "SOL: listed");
}

TEST(LogEvent, StampsLocalTimeWithMilliseconds) {
  const auto e = LogEvent::make(EventKind::Stale, "x");
  // Twelve characters fit HH:MM:SS.mmm, with the separators at positions 2, 5 and 8. The digits
  // depend on the time of the run and are not compared.
  ASSERT_EQ(e.at.size(), 12u) << e.at;
  for (std::size_t k : {2u, 5u}) EXPECT_EQ(e.at[k], ':');
  EXPECT_EQ(e.at[8], '.');
  EXPECT_EQ(e.kind, EventKind::Stale);
  EXPECT_EQ(e.text, "x");
  std::deque<LogEvent> ring{e, LogEvent::make(EventKind::Edge, "y")};
  // The copy keeps the ring's order, front first.
  EXPECT_EQ(collect_events(ring), (std::vector<LogEvent>{ring[0], ring[1]}));
}

TEST_F(Engine, UnusablePricesNeverReachTheState) {
  struct Case {
    double bid, ask;
  };
  // Zero and negative zero are refused along with negative prices. 1e308 is finite by itself, but
  // twice that overflows to infinity, so a mid computed from the sum would not be a usable number.
  const Case cases[] = {{NaN, 100},  {100, NaN},  {INF, 100},  {100, INF}, {-INF, 100}, {0, 100},
                        {100, 0},    {-1, 100},   {100, -0.0}, {1e308, 1e308}};
  for (const auto& c : cases) {
    AssetEngine e(EngineSettings::start_up(6s));
    for (Venue v : feeds::ALL_VENUES) connect(e, v, T0);
    // Every quote carries a network time of 5 ms, so that a bad one let through would also show in
    // the network figure.
    auto q = [&](Venue v, double bid, double ask, Instant at) { e.on_feed_event(quote_event(v, bid, ask, at, 5.0)); };
    // Starts the first counting second, so that the check at T0 + 1s finds it complete and
    // publishes the rates.
    e.check_late(T0);
    q(BINANCE, 100, 100, T0);
    q(BYBIT, 100, 100, T0);
    // Taken after the connections and the good quotes, so that any later event shows as a
    // difference.
    const auto events_before = e.events().size();
    q(BYBIT, c.bid, c.ask, T0 + 100ms);  // dropped: Bybit keeps its last good quote
    q(MEXC, c.bid, c.ask, T0 + 100ms);   // dropped: MEXC stays without a quote
    // Real 5 bps moves, too small for an edge; they must pair with each
    // other and with nothing else.
    q(BINANCE, 100.05, 100.05, T0 + 200ms);
    // Bybit's move is measured from its good quote at 100: had the bad one replaced that anchor,
    // the single 100 ms sample expected below would be lost or wrong.
    q(BYBIT, 100.05, 100.05, T0 + 300ms);
    e.check_late(T0 + 1s);
    const auto d = e.detail(T0 + 1s);
    const std::string label = std::to_string(c.bid) + "/" + std::to_string(c.ask);
    EXPECT_EQ(d.venues[2].bid, std::nullopt) << label;
    EXPECT_EQ(d.venues[2].network_ms, std::nullopt) << label;
    EXPECT_EQ(d.venues[2].quotes_per_sec, 0u) << label;
    // The quotes at T0 and at 300 ms; the dropped one is not counted in the rate either.
    EXPECT_EQ(d.venues[1].quotes_per_sec, 2u) << label;
    EXPECT_EQ(d.moves_measured, 1u) << label;
    EXPECT_EQ(d.lead_lag[0].median_delay_ms, 100.0) << label;
    // The bad quotes opened no edge and made nothing late.
    EXPECT_EQ(e.events().size(), events_before) << label;
    for (const auto& r : d.routes) EXPECT_TRUE(std::isfinite(r.gross_bps)) << label;
  }
}

// A bid above the ask is not treated as unusable: both prices are positive and finite, so they are
// kept unswapped and the spread comes out as (99 - 101) / 100 = -200 bps.
TEST_F(Engine, CrossedQuotesPassAsSent) {
  connect_all();
  quote(BINANCE, 101, 99, T0);
  const auto r = row(BINANCE, T0);
  EXPECT_EQ(r.bid, 101.0);
  EXPECT_EQ(r.ask, 99.0);
  EXPECT_EQ(r.spread_bps, -200.0);
}

}  // namespace
}  // namespace tolvane_core::engine
