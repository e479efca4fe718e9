/*
 * Checks how a venue row becomes card text, through the two formatting functions alone and through
 * a card mounted in a headless host, whose HTML, classes and text are read back. live_row gives
 * later tests a connected row to alter, and stats_of flattens the card's stats into strings
 * compared by position. The last test mounts the whole list on a signal and counts renders, so its
 * expected totals build on one another and its steps must keep their order.
 */
#include "src/components/venue_card.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model.hpp"
#include "tests/src/components/harness.hpp"

namespace {

using namespace tolvane::components::venue_card;
using tolvane::components::testing::keys_of;
using tolvane::components::testing::Mounted;
using tolvane_core::feeds::FeedStatus;
using tolvane_core::feeds::Venue;
namespace ui = platform::ui;

using Card = Mounted<VenueCardProps, VenueCard>;

// Positive prices keep six significant digits within a floor of two decimals and a cap of ten:
// 150.1234 gives 150.123, 98765.4321 still gets two decimals, and 1e-15 runs into the cap and
// shows zeros. Zero and negative values take two decimals. An absent price is a dash, while NaN is
// spelled out.
TEST(PriceText, DecimalsFollowTheMagnitude) {
  struct Case {
    std::optional<double> value;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {std::nullopt, "\u2013"}, {150.1234, "150.123"},       {98765.4321, "98765.43"},
      {1.5, "1.50000"},         {0.999, "0.999000"},         {0.05, "0.0500000"},
      {0.000012, "0.0000120000"}, {1e-15, "0.0000000000"},  {0.0, "0.00"},
      {-3.5, "-3.50"},          {nan, "NaN"},                {1.0, "1.00000"},
      {10.0, "10.0000"},        {123456789.0, "123456789.00"},
  };
  // An empty optional cannot be dereferenced, so a failure on the absent price is labelled -1.
  for (const Case& c : cases) EXPECT_EQ(price_text(c.value), c.text) << (c.value ? *c.value : -1);
}

// One bps is 0.01 %, so two decimals of bps and four of percent carry the same precision. The sign
// follows the rounded figure: -0.004 rounds to zero and gets a plus, -0.006 rounds to -0.01 and
// keeps its minus.
TEST(SignedBpsText, SignAndTwoFormsOfTheSameFigure) {
  EXPECT_EQ(signed_bps_text(std::nullopt), "\u2013");
  EXPECT_EQ(signed_bps_text(3.25), "+3.25 bps (+0.0325 %)");
  EXPECT_EQ(signed_bps_text(-1.5), "-1.50 bps (-0.0150 %)");
  EXPECT_EQ(signed_bps_text(0.0), "+0.00 bps (+0.0000 %)");
  EXPECT_EQ(signed_bps_text(-0.0), "+0.00 bps (+0.0000 %)");
  EXPECT_EQ(signed_bps_text(-1e-9), "+0.00 bps (+0.0000 %)");  // a venue on the median, within rounding
  EXPECT_EQ(signed_bps_text(-0.004), "+0.00 bps (+0.0000 %)");
  EXPECT_EQ(signed_bps_text(-0.006), "-0.01 bps (-0.0001 %)");
}

TEST(VenueCard, ThePlaceholderRowsOfTheDefaultDetail) {
  const auto rows = tolvane_core::model::placeholder_venue_rows();
  ASSERT_EQ(rows.size(), 6u);
  // The title goes through the UI library's own escaping, so the expected text does not depend on
  // how the apostrophe is written in an attribute.
  const std::string stats_tail =
      "<dt title=\"" + ui::escape_attribute("Local receive time minus the exchange's timestamp") + "\">Network</dt>";
  for (const auto& row : rows) {
    Card card(VenueCardProps{row});
    const bool jupiter = row.venue == Venue::Jupiter;
    const std::string name(tolvane_core::feeds::display_name(row.venue));
    // The whole markup is compared, so the order of the stats and even the empty class on the
    // median figure count. Jupiter differs in two cells, Lag and Network.
    EXPECT_EQ(card.host.html(),
              "<div class=\"card venue stale\"><div class=\"venue-head\"><h2>" + name +
                  "</h2><span class=\"status\"><span class=\"dot warn\"></span>connecting</span></div>"
                  "<div class=\"book\"><div class=\"side\"><span class=\"label\">Bid</span><span class=\"px bid\">\u2013"
                  "</span></div><div class=\"side\"><span class=\"label\">Ask</span><span class=\"px ask\">\u2013</span>"
                  "</div></div><dl class=\"stats\"><dt>Spread</dt><dd>\u2013</dd><dt>Last quote</dt><dd>\u2013</dd>"
                  "<dt>Rate</dt><dd>0/s</dd><dt>vs median</dt><dd class=\"\">\u2013</dd><dt>Lag</dt><dd>" +
                  (jupiter ? "n/a (polled)" : "\u2013") + "</dd>" + stats_tail + "<dd>" +
                  (jupiter ? "n/a (polled)" : "no timestamp") +
                  "</dd><dt>Taker fee</dt><dd>0 bps (0.00 %)</dd></dl></div>")
        << name;
  }
}

// Both fields matter for a "live" status: a connected row that is stale reads "late".
tolvane_core::engine::VenueRow live_row(Venue venue) {
  tolvane_core::engine::VenueRow row;
  row.venue = venue;
  row.connection = FeedStatus::Connected;
  row.stale = false;
  return row;
}

// not_listed wins over connection and staleness: the OKX row is stale too, yet its card has no
// stale class. Otherwise the stale class follows the flag whatever the connection, while the
// status text reads "late" just when the venue is connected.
TEST(VenueCard, CardClassStatusTextAndDot) {
  struct Case {
    Venue venue;
    FeedStatus connection;
    bool stale;
    bool not_listed;
    const char* card;
    const char* dot;
    const char* status;
  };
  const Case cases[] = {
      {Venue::Okx, FeedStatus::Connected, true, true, "card venue unlisted", "dot bad", "not listed"},
      {Venue::Jupiter, FeedStatus::Connected, false, true, "card venue unlisted", "dot bad", "no Solana token"},
      {Venue::Gate, FeedStatus::Connecting, false, false, "card venue", "dot warn", "connecting"},
      {Venue::Gate, FeedStatus::Connected, true, false, "card venue stale", "dot warn", "late"},
      {Venue::Bybit, FeedStatus::Connected, false, false, "card venue", "dot ok", "live"},
      {Venue::Mexc, FeedStatus::Disconnected, true, false, "card venue stale", "dot bad", "disconnected"},
  };
  for (const Case& c : cases) {
    auto row = live_row(c.venue);
    row.connection = c.connection;
    row.stale = c.stale;
    row.not_listed = c.not_listed;
    Card card(VenueCardProps{row});
    EXPECT_EQ(card.host.attr(card.host.find("div"), "class"), c.card) << c.status;
    EXPECT_EQ(card.host.attr(card.host.find(".dot"), "class"), c.dot) << c.status;
    EXPECT_EQ(card.host.text(card.host.find(".status")), c.status);
  }
}

// The stats as "term=value" pairs, with the value's class when it has one.
std::vector<std::string> stats_of(const ui::HeadlessHost& host) {
  std::vector<std::string> out;
  auto terms = host.find_all(".stats dt");
  auto values = host.find_all(".stats dd");
  // Terms and values are paired by position, and the shorter list ends the loop.
  for (std::size_t i = 0; i < terms.size() && i < values.size(); ++i) {
    std::string cls = host.attr(values[i], "class").value_or("");
    out.push_back(host.text(terms[i]) + "=" + host.text(values[i]) + (cls.empty() ? "" : " ." + cls));
  }
  return out;
}

TEST(VenueCard, FiguresOfALiveVenue) {
  auto row = live_row(Venue::Okx);
  row.bid = 98765.4321;
  row.ask = 0.000012;
  // The card prints the row's own spread and does not work it out from bid and ask, which is why
  // the two prices here can be unrelated. The crossed -1.25 is shown as +1.25.
  row.spread_bps = -1.25;  // crossed
  row.age_ms = 153;
  row.quotes_per_sec = 12;
  row.vs_median_bps = -2.0;
  row.lag_ms = -3.4;
  row.network_ms = 45.4;
  row.taker_fee_bps = 5;
  Card card(VenueCardProps{row});
  EXPECT_EQ(card.host.text(card.host.find(".px.bid")), "98765.43");
  EXPECT_EQ(card.host.text(card.host.find(".px.ask")), "0.0000120000");
  EXPECT_EQ(stats_of(card.host),
            (std::vector<std::string>{"Spread=+1.25 bps (+0.0125 %)", "Last quote=153 ms", "Rate=12/s",
                                      "vs median=-2.00 bps (-0.0200 %) .dev-far", "Lag=-3 ms", "Network=45 ms",
                                      "Taker fee=5 bps (0.05 %)"}));
  EXPECT_FALSE(card.host.find(".note"));

  // Just inside the limit: -2.00 above was marked dev-far, -1.99 is not.
  row.vs_median_bps = -1.99;
  row.lag_ms = 12.0;
  row.taker_fee_bps = 10;
  card.set(VenueCardProps{row});
  auto stats = stats_of(card.host);
  EXPECT_EQ(stats[3], "vs median=-1.99 bps (-0.0199 %)");
  EXPECT_EQ(stats[4], "Lag=+12 ms");
  EXPECT_EQ(stats[6], "Taker fee=10 bps (0.10 %)");
}

TEST(VenueCard, JupiterIsPolledAndShowsItsRefreshInterval) {
  auto row = live_row(Venue::Jupiter);
  row.lag_ms = 25.0;  // never shown for a polled source
  row.interval_ms = 12000;
  Card card(VenueCardProps{row});
  auto stats = stats_of(card.host);
  EXPECT_EQ(stats[4], "Lag=n/a (polled)");
  EXPECT_EQ(stats[5], "Network=n/a (polled)");
  EXPECT_EQ(card.host.html(card.host.find("p")),
            "<p class=\"muted small note\">Executable quote for $100 of USDT, refreshed every 12.0 s</p>");
  // Lag stays "n/a (polled)" even with a value set, but Network gives way to a measured time once
  // the row has one.
  row.network_ms = 310.0;
  card.set(VenueCardProps{row});
  EXPECT_EQ(stats_of(card.host)[5], "Network=310 ms");
}

namespace {
// Cards takes no arguments, so it reaches the signal through this pointer, which must be set
// before the mount and is good for as long as the test's local signal lives.
ui::Signal<std::vector<tolvane_core::engine::VenueRow>>* g_rows = nullptr;
ui::Element Cards() { return ui::el("section").cls("venues").add(render_venue_cards(g_rows->get())); }
}  // namespace

TEST(VenueCard, OnlyTheCardWhoseRowChangedRendersAgain) {
  auto rows = tolvane_core::model::placeholder_venue_rows();
  EXPECT_EQ(keys_of(ui::fragment(render_venue_cards(rows))),
            (std::vector<std::string>{"Binance", "Bybit", "MEXC", "Gate", "OKX", "Jupiter"}));

  // Declared before the host, so it is destroyed after the host that renders from it.
  ui::Signal<std::vector<tolvane_core::engine::VenueRow>> signal(rows);
  g_rows = &signal;
  ui::HeadlessHost host;
  host.mount(ui::component(Cards));
  const auto mounted = host.runtime().renders();
  // Setting equal rows still renders the section, but the cards' props compare equal and they are
  // skipped.
  signal.set(rows);
  host.poll();
  EXPECT_EQ(host.runtime().renders(), mounted + 1) << "only the section renders";
  // Index 2 is MEXC in the key order checked above. The running total goes from 1 to 3, and the
  // single edit is the changed text.
  rows[2].age_ms = 40;
  host.clear_batches();
  signal.set(rows);
  host.poll();
  EXPECT_EQ(host.runtime().renders(), mounted + 3) << "the section and MEXC's card";
  ASSERT_EQ(host.edits(), 1u);
  EXPECT_EQ(host.batches()[0][0].value, "40 ms");
  // Each of the two sets renders the section and OKX's card, 3 + 2 + 2 = 7, although the second
  // passes the same rows.
  rows[4].lag_ms = std::nan("");
  signal.set(rows);
  host.poll();
  signal.set(rows);
  host.poll();
  EXPECT_EQ(host.runtime().renders(), mounted + 7) << "a NaN never compares equal";
}

}  // namespace
