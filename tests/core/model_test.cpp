/*
 * Checks how a market snapshot is assembled from the followed assets: the default values, the
 * summary rows, the detail of the selected asset and the late check. The entries hold real
 * engines, fed with status and quote events at explicit instants, so no test waits for time to
 * pass. Assembling also moves the engines on, as it counts quotes and records late venues, so the
 * order of the calls and their instants matter.
 */
#include "core/model.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane_core::model {
namespace {

using namespace std::chrono_literals;
using engine::AssetEngine;
using engine::EngineSettings;
using engine::Instant;
using feeds::FeedStatus;
using feeds::Venue;

// An hour past the default Instant, which keeps T0 distinct from a time that was never set.
const Instant T0 = Instant{} + 1h;

// The symbol is needed twice, for the asset and for the feed symbol, so it is copied and not
// moved; only the token is moved.
AssetEntry entry(std::string symbol, std::optional<market::JupToken> token = std::nullopt) {
  return AssetEntry{.engine = AssetEngine(EngineSettings::start_up(6s)),
                    .gate = std::nullopt,
                    .asset = {.symbol = symbol, .jupiter = std::move(token)},
                    .symbol = feeds::make_symbol(symbol)};
}

// Brings one venue up and gives it a single quote received at `at`. The quote carries the symbol
// "X" whatever the entry is called: it is handed straight to one engine, and the tests below show
// that it counts there.
void connect_and_quote(AssetEngine& e, Venue v, double bid, double ask, Instant at) {
  e.on_feed_event(feeds::StatusEvent{.status = FeedStatus::Connected, .venue = v}, at);
  e.on_feed_event(feeds::QuoteEvent{.quote = {.network_ms = {}, .received = at, .bid = bid, .ask = ask, .venue = v},
                                    .symbol = feeds::make_symbol("X")});
}

TEST(AssetDetail, DefaultIsSixPlaceholderRows) {
  const AssetDetail d;
  ASSERT_EQ(d.venues.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(d.venues[k], (engine::VenueRow{.venue = feeds::ALL_VENUES[k],
                                             .connection = FeedStatus::Connecting,
                                             .bid = std::nullopt,
                                             .ask = std::nullopt,
                                             .spread_bps = std::nullopt,
                                             .age_ms = std::nullopt,
                                             .vs_median_bps = std::nullopt,
                                             .lag_ms = std::nullopt,
                                             .network_ms = std::nullopt,
                                             .interval_ms = std::nullopt,
                                             .taker_fee_bps = 0.0,
                                             .quotes_per_sec = 0,
                                             .stale = true,
                                             .not_listed = false}));
  }
  EXPECT_TRUE(d.routes.empty());
  EXPECT_TRUE(d.lead_lag.empty());
  EXPECT_TRUE(d.events.empty());
  EXPECT_EQ(d.moves_measured, 0u);
}

TEST(MarketSnapshot, EmptyAndEquality) {
  const MarketSnapshot empty;
  EXPECT_TRUE(empty.assets.empty());
  EXPECT_FALSE(empty.selected);
  EXPECT_EQ(empty.detail, AssetDetail{});
  EXPECT_FALSE(empty.adding);
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty, MarketSnapshot{});

  // Both sides of the comparison are the same object, so the result also shows that equality looks
  // into the rows and takes no shortcut by address.
  MarketSnapshot with_nan;
  with_nan.assets.push_back(AssetSummary{.symbol = "SOL", .price_usd = std::numeric_limits<double>::quiet_NaN()});
  EXPECT_NE(with_nan, with_nan);  // a NaN never compares equal, so the window redraws
}

TEST(AssembleSnapshot, NothingFollowed) {
  // The symbol being added and the error text reach the snapshot even when there is no asset to
  // show.
  const auto s = assemble_snapshot({}, std::nullopt, std::string("BONK"), std::string("unknown symbol"), T0);
  EXPECT_TRUE(s.assets.empty());
  EXPECT_FALSE(s.selected);
  EXPECT_EQ(s.detail, AssetDetail{});
  EXPECT_EQ(s.adding, "BONK");
  EXPECT_EQ(s.error, "unknown symbol");
}

TEST(AssembleSnapshot, RowsInFollowedOrderAndTheSelectedDetail) {
  std::vector<AssetEntry> assets;
  assets.push_back(entry("SOL", market::JupToken{.mint = "So11", .decimals = 9, .name = "Solana"}));
  assets.push_back(entry("BTC"));
  assets[0].gate = listings::GateListing{.state = listings::PairTrading{}};
  // The mids are 100 and 102, so the median price is 101. The better route buys at Binance's ask
  // of 101 and sells at Okx's bid of 101, a gross gain of 0 bps; the other direction buys at 103
  // and sells at 99.
  connect_and_quote(assets[0].engine, Venue::Binance, 99, 101, T0);
  connect_and_quote(assets[0].engine, Venue::Okx, 101, 103, T0);
  // One quoting venue is enough for a fresh count of 1, but not for a price or a route.
  connect_and_quote(assets[1].engine, Venue::Gate, 1, 1, T0);

  struct Case {
    std::optional<std::string_view> selected;
    std::size_t detail_routes;
    bool default_detail;
  };
  // The selection must match exactly: "sol" is still reported as selected but gets the default
  // detail. BTC has no routes either, yet its detail differs from the default because a venue has
  // quoted.
  for (const auto& c : {Case{"SOL", 2, false}, Case{"BTC", 0, false}, Case{"sol", 0, true},
                        Case{std::nullopt, 0, true}}) {
    const auto s = assemble_snapshot(assets, c.selected, std::nullopt, std::nullopt, T0 + 1s);
    ASSERT_EQ(s.assets.size(), 2u);
    // All six venues count as listing although two have quoted: silence doesn't mean that a venue
    // lacks the asset.
    EXPECT_EQ(s.assets[0], (AssetSummary{.symbol = "SOL",
                                         .price_usd = 101.0,
                                         .best_gross_bps = 0.0,
                                         .venues_fresh = 2,
                                         .venues_listing = 6,
                                         .jupiter = market::JupToken{.mint = "So11", .decimals = 9, .name = "Solana"},
                                         .gate = listings::GateListing{.state = listings::PairTrading{}}}));
    EXPECT_EQ(s.assets[1].symbol, "BTC");
    EXPECT_EQ(s.assets[1].venues_fresh, 1u);
    EXPECT_FALSE(s.assets[1].price_usd);
    EXPECT_FALSE(s.assets[1].jupiter);
    EXPECT_FALSE(s.assets[1].gate);
    EXPECT_EQ(s.selected, c.selected ? std::optional<std::string>(*c.selected) : std::nullopt);
    EXPECT_EQ(s.detail == AssetDetail{}, c.default_detail);
    EXPECT_EQ(s.detail.routes.size(), c.detail_routes);
  }
}

TEST(AssembleSnapshot, RunsEachEnginesLateCheck) {
  std::vector<AssetEntry> assets;
  assets.push_back(entry("SOL"));
  auto& e = assets[0].engine;
  connect_and_quote(e, Venue::Bybit, 10, 10, T0);
  assemble_snapshot(assets, "SOL", std::nullopt, std::nullopt, T0);  // starts the counting second
  // The quote went in before the first call and still belongs to the second that closes here,
  // hence 1.
  auto s = assemble_snapshot(assets, "SOL", std::nullopt, std::nullopt, T0 + 1s);
  EXPECT_EQ(s.detail.venues[1].quotes_per_sec, 1u);
  // No event comes in between, so this call itself must notice that the quote from T0 is 5.0 s
  // old, record it and drop the venue from the fresh count.
  s = assemble_snapshot(assets, "SOL", std::nullopt, std::nullopt, T0 + 5s);
  EXPECT_EQ(s.detail.events.front().text, "Bybit is late: no quote for 5.0s");
  EXPECT_EQ(s.assets[0].venues_fresh, 0u);
}

}  // namespace
}  // namespace tolvane_core::model
