/*
 * Checks how engine and market data become JSON rows: which figures are rounded and how far, which
 * keys vanish and how long lists are cut. The builders put null where a figure is missing or not
 * finite, and the compact text then leaves those keys out. Expected texts have their keys in
 * alphabetical order, so a renamed field also changes its place.
 */
#include "src/mcp/rows.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "omnera/mcp/protocol.hpp"

namespace tolvane::mcp {
namespace {

using omnera::mcp::compact_text;
using tolvane_core::engine::EventKind;
using tolvane_core::engine::FeedStatus;
using tolvane_core::engine::LeadLag;
using tolvane_core::engine::LogEvent;
using tolvane_core::engine::Route;
using tolvane_core::engine::Venue;
using tolvane_core::engine::VenueRow;
using tolvane_core::model::AssetSummary;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Halves go away from zero: 0.125 becomes 0.13, -0.05 becomes -0.1 and 2.5 becomes 3.0. Results
// stay floating point, so 12 prints as 12.0. For 1e307 the scaling by 100 overflows to infinity,
// which gives null just like NaN.
TEST(Rounding, Table) {
  struct Row {
    Json (*round)(std::optional<double>);
    std::optional<double> in;
    std::string out;
  };
  const Row rows[] = {
      {hundredths, 0.125, "0.13"},   {hundredths, -0.125, "-0.13"}, {hundredths, -3.14159, "-3.14"},
      {hundredths, 12.0, "12.0"},    {hundredths, std::nullopt, "null"}, {hundredths, NaN, "null"},
      {hundredths, Inf, "null"},     {hundredths, 1e307, "null"},   {tenths, 29.96, "30.0"},
      {tenths, -0.05, "-0.1"},       {tenths, 7.25, "7.3"},         {whole, 2.5, "3.0"},
      {whole, -2.5, "-3.0"},         {whole, 87.5, "88.0"},         {whole, 12.0, "12.0"},
      {whole, 1234567.4, "1234567.0"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.round(row.in).dump(), row.out) << (row.in ? *row.in : -1);
  // The plain conversion keeps all digits but turns NaN into null as well, since JSON has no way
  // to write it.
  EXPECT_EQ(number(1.23456789).dump(), "1.23456789");
  EXPECT_EQ(number(NaN).dump(), "null");
}

// The price goes out unrounded while the edge is cut to hundredths. Of the token only mint and
// name are passed on, not its 9 decimals. In the second row a NaN edge disappears just like the
// missing price.
TEST(WatchlistRows, FullAndEmptyRows) {
  std::vector<AssetSummary> assets{
      {.symbol = "SOL",
       .price_usd = 142.123456,
       .best_gross_bps = 12.345,
       .venues_fresh = 5,
       .venues_listing = 6,
       .jupiter = tolvane_core::market::JupToken{"So11111111111111111111111111111111111111112", 9, "Wrapped SOL"},
       .gate = tolvane_core::listings::GateListing{tolvane_core::listings::PairTrading{}}},
      {.symbol = "NEW", .price_usd = std::nullopt, .best_gross_bps = NaN, .venues_fresh = 0, .venues_listing = 1},
  };
  EXPECT_EQ(compact_text(watchlist_rows(assets)),
            R"([{"best_gross_bps":12.35,"gate":"Gate trades the USDT pair","jupiter_token":{"mint":)"
            R"("So11111111111111111111111111111111111111112","name":"Wrapped SOL"},"price_usdt":142.123456,)"
            R"("symbol":"SOL","venues_fresh":5,"venues_listing":6},)"
            R"({"symbol":"NEW","venues_fresh":0,"venues_listing":1}])");
  EXPECT_EQ(compact_text(watchlist_rows({})), "[]");
}

// The lag figures are rounded to whole milliseconds, so 2.5 prints as 3.0, and the spread to
// hundredths, 75.1875 becoming 75.19. The age and interval of a quote are not passed on.
TEST(VenueRows, QuotedAndPlaceholderRows) {
  VenueRow quoted{.venue = Venue::Jupiter,
                  .connection = FeedStatus::Connected,
                  .bid = 99.5,
                  .ask = 100.25,
                  .spread_bps = 75.1875,
                  .age_ms = 120,
                  .vs_median_bps = -0.125,
                  .lag_ms = 12.0,
                  .network_ms = 2.5,
                  .interval_ms = 6000,
                  .taker_fee_bps = 0.0,
                  .quotes_per_sec = 3,
                  .stale = false,
                  .not_listed = false};
  // Neither this row nor the next sets the stale flag, yet both print true: a venue counts as
  // stale until a quote says otherwise.
  VenueRow placeholder{.venue = Venue::Mexc, .connection = FeedStatus::Connecting, .taker_fee_bps = 5.0};
  VenueRow gone{.venue = Venue::Okx, .connection = FeedStatus::Disconnected, .taker_fee_bps = 10.0, .not_listed = true};
  const std::vector<VenueRow> rows{quoted, placeholder, gone};
  EXPECT_EQ(compact_text(venue_rows(rows)),
            R"([{"ask":100.25,"bid":99.5,"connection":"connected","lag_ms":12.0,"network_ms":3.0,)"
            R"("not_listed":false,"quotes_per_sec":3,"spread_bps":75.19,"stale":false,"taker_fee_bps":0.0,)"
            R"("venue":"Jupiter","vs_median_bps":-0.13},)"
            R"({"connection":"connecting","not_listed":false,"quotes_per_sec":0,"stale":true,"taker_fee_bps":5.0,)"
            R"("venue":"MEXC"},)"
            R"({"connection":"disconnected","not_listed":true,"quotes_per_sec":0,"stale":true,"taker_fee_bps":10.0,)"
            R"("venue":"OKX"}])");
}

// Gross comes before net in the initializer, followed by the best gross seen. In the second route
// only the NaN gross loses its key; the other figures and both names stay.
TEST(RouteRows, NamesRoundingAndNaN) {
  const Route route{Venue::Mexc, Venue::Okx, 25.125, -3.14159, 30.0};
  EXPECT_EQ(compact_text(route_rows(route)),
            R"({"best_gross_bps_seen":30.0,"buy_on":"MEXC","gross_bps":25.13,"net_bps":-3.14,"sell_on":"OKX"})");
  const Route broken{Venue::Binance, Venue::Bybit, NaN, 1.0, 2.0};
  EXPECT_EQ(compact_text(route_rows(broken)),
            R"({"best_gross_bps_seen":2.0,"buy_on":"Binance","net_bps":1.0,"sell_on":"Bybit"})");
}

TEST(RouteList, CapsInOrder) {
  std::vector<Route> routes;
  // Gross edges run from 25.0 down to 1.0, so a cut to ten ends at 16.0. The expected values show
  // that the front of the list is kept in its given order.
  for (int i = 0; i < 25; ++i) routes.push_back(Route{Venue::Gate, Venue::Binance, 25.0 - i, 0.0, 0.0});
  const Json ten = route_list(routes, ROUTES_SHOWN);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[0]["gross_bps"], 25.0);
  EXPECT_EQ(ten[9]["gross_bps"], 16.0);
  EXPECT_EQ(route_list(std::span(routes).first(3), ROUTES_SHOWN).size(), 3u);
  EXPECT_EQ(route_list({}, ROUTES_SHOWN).dump(), "[]");
}

// Pairs marked unreliable stay in the list and carry the flag, leaving the judgement to the reader
// of the answer.
TEST(LeadLagRows, EveryPairRoundedToWholeMs) {
  const std::vector<LeadLag> pairs{{Venue::Binance, Venue::Gate, 87.5, 12, true},
                                   {Venue::Bybit, Venue::Jupiter, 2.4, 3, false}};
  EXPECT_EQ(compact_text(lead_lag_list(pairs)),
            R"([{"follower":"Gate","leader":"Binance","median_delay_ms":88.0,"moves_matched":12,"reliable":true},)"
            R"({"follower":"Jupiter","leader":"Bybit","median_delay_ms":2.0,"moves_matched":3,"reliable":false}])");
}

// The caller passes events newest first, and the list keeps the first twenty, e0 to e19, without
// turning them round. Times repeat after sixty events, so the texts tell the entries apart.
TEST(EventList, CapsNewestFirst) {
  std::vector<LogEvent> events;
  for (int i = 0; i < 200; ++i) {
    events.push_back(LogEvent{fmt::format("10:00:{:02}.000", i % 60), EventKind::Stale, fmt::format("e{}", i)});
  }
  // One event gets another kind, so the full text of the first entry also checks that the kind is
  // written as a lower-case word.
  events[0].kind = EventKind::Listing;
  const Json twenty = event_list(events, EVENTS_SHOWN);
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(compact_text(twenty[0]), R"({"at":"10:00:00.000","kind":"listing","text":"e0"})");
  EXPECT_EQ(twenty[19]["text"], "e19");
  EXPECT_EQ(event_list(std::span(events).first(5), EVENTS_SHOWN).size(), 5u);
  const LogEvent kinds[] = {{"a", EventKind::Edge, ""}, {"b", EventKind::Connection, ""}};
  EXPECT_EQ(event_list(kinds, 20)[0]["kind"], "edge");
  EXPECT_EQ(event_list(kinds, 20)[1]["kind"], "connection");
}

// A missing string becomes null, which the compact text drops, while a present one is written the
// same way by both helpers.
TEST(JsonStrings, Table) {
  EXPECT_EQ(json_string("SOL").dump(), R"("SOL")");
  EXPECT_EQ(json_opt_string(std::nullopt).dump(), "null");
  EXPECT_EQ(json_opt_string(std::string("x")).dump(), R"("x")");
}

}  // namespace
}  // namespace tolvane::mcp
