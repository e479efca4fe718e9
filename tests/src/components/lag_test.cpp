/*
 * Checks the lag panel in a headless page: the waiting line, the headline, the bars and their
 * scale, the legend, and the table of venue pairs. Most tests build rows with `with_lags`, mount
 * the panel and flatten what it shows into short strings through `headline` and `bar_lines`. The
 * last three tests keep one panel mounted and change its props, to check that nodes, the opened
 * state and unneeded renders are handled across updates.
 */
#include "src/components/lag.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model.hpp"
#include "tests/src/components/harness.hpp"

namespace {

using namespace tolvane::components::lag;
using tolvane::components::testing::Mounted;
using tolvane_core::feeds::Venue;
namespace ui = platform::ui;

using Panel = Mounted<LagPanelProps, LagPanel>;

// The six rows in venue order with the given lags (venue order: Binance,
// Bybit, MEXC, Gate, OKX, Jupiter).
std::vector<VenueRow> with_lags(std::vector<std::optional<double>> lags) {
  // `lags` may be shorter than the six rows, and the rows past its end keep the placeholder's lag,
  // which the waiting-line test needs to be unset. It must not be longer, since rows are indexed
  // without a check.
  auto rows = tolvane_core::model::placeholder_venue_rows();
  for (std::size_t i = 0; i < lags.size(); ++i) rows[i].lag_ms = lags[i];
  return rows;
}

// One bar line as "name|bar class|style|lag|network".
std::vector<std::string> bar_lines(Panel& panel) {
  std::vector<std::string> out;
  const auto names = panel.host.find_all(".lag-name");
  const auto tracks = panel.host.find_all(".lag-bar");
  const auto nums = panel.host.find_all("div.lag-row .num");
  // Legend cells come first among the .num spans: two of them.
  for (std::size_t i = 0; i < names.size(); ++i) {
    // After the two legend cells each bar owns two numbers, lag then network: bar 0 reads indices
    // 2 and 3, bar 1 reads 4 and 5. A number cell added to the row or the legend would shift these
    // offsets.
    out.push_back(panel.host.text(names[i]) + "|" + *panel.host.attr(tracks[i], "class") + "|" +
                  *panel.host.attr(tracks[i], "style") + "|" + panel.host.text(nums[2 + 2 * i]) + "|" +
                  panel.host.text(nums[3 + 2 * i]));
  }
  return out;
}

std::string headline(Panel& panel) {
  // While the panel is still waiting there is no headline node, and the result is an empty string.
  const ui::NodeId h = panel.host.find(".lag-headline");
  return h ? panel.host.text(h) : std::string();
}

TEST(LagPanel, NoLagYetShowsTheWaitingLineAndThePairTableOnlyWhenThereArePairs) {
  Panel empty(LagPanelProps{with_lags({}), {}, 0});
  EXPECT_EQ(empty.host.html(),
            "<div class=\"card lag\"><h3>Who is late</h3><p class=\"muted\">Collecting price moves\u2026 needs a few "
            "moves of 3 bps or more.</p></div>");

  // The pair table does not depend on the lags: it appears under the waiting line too. The first
  // venue of a pair is the leader and the second the follower, so Binance, OKX reads "OKX follows
  // Binance", and 35.2 is shown as +35 ms.
  Panel pairs(LagPanelProps{with_lags({}), {LeadLag{Venue::Binance, Venue::Okx, 35.2, 12, true}}, 12});
  EXPECT_EQ(pairs.host.html(),
            "<div class=\"card lag\"><h3>Who is late</h3><p class=\"muted\">Collecting price moves\u2026 needs a few "
            "moves of 3 bps or more.</p><details class=\"pairs\"><summary class=\"muted small\">Per pair (1 of 1 with "
            "enough moves)</summary><table><tr class=\"\"><td>OKX</td><td class=\"muted\">follows</td><td>Binance</td>"
            "<td class=\"num\">+35 ms</td><td class=\"num muted\">n=12</td></tr></table></details></div>");
}

TEST(LagPanel, HeadlineBarsAndScale) {
  struct Case {
    const char* what;
    std::vector<std::optional<double>> lags;
    const char* headline;
    std::vector<std::string> bars;
  };
  // Bars run from the largest lag to the smallest, and venues without a lag get none. The scale is
  // the largest absolute lag but at least 1, and a width is the absolute lag over the scale, times
  // 50 %: 0.4 / 1 gives 20.0 %, 10 / 42 gives 11.9 %. Only a lag above zero is "late"; exactly 0
  // counts as early with zero width. The headline takes the first bar even if its lag is negative.
  const Case cases[] = {
      {"all under 1 ms: the scale stays 1",
       {0.4, -0.4},
       "Binance trails the others by ~0 ms on average",
       {"Binance|lag-bar late|left: 50%; width: 20.0%|+0 ms|\u2013",
        "Bybit|lag-bar early|right: 50%; width: 20.0%|-0 ms|\u2013"}},
      {"the largest fills half the track",
       {-12.7, std::nullopt, 12.7},
       "MEXC trails the others by ~13 ms on average",
       {"MEXC|lag-bar late|left: 50%; width: 50.0%|+13 ms|\u2013",
        "Binance|lag-bar early|right: 50%; width: 50.0%|-13 ms|\u2013"}},
      {"scale 42",
       {-10.0, 42.0, 0.0},
       "Bybit trails the others by ~42 ms on average",
       {"Bybit|lag-bar late|left: 50%; width: 50.0%|+42 ms|\u2013",
        "MEXC|lag-bar early|right: 50%; width: 0.0%|+0 ms|\u2013",
        "Binance|lag-bar early|right: 50%; width: 11.9%|-10 ms|\u2013"}},
      {"every venue leads: the first still heads",
       {-3.4, -8.0},
       "Binance trails the others by ~-3 ms on average",
       {"Binance|lag-bar early|right: 50%; width: 21.2%|-3 ms|\u2013",
        "Bybit|lag-bar early|right: 50%; width: 50.0%|-8 ms|\u2013"}},
      {"equal lags keep venue order",
       {std::nullopt, 5.0, std::nullopt, 5.0, 5.0, 5.0},
       "Bybit trails the others by ~5 ms on average",
       {"Bybit|lag-bar late|left: 50%; width: 50.0%|+5 ms|\u2013", "Gate|lag-bar late|left: 50%; width: 50.0%|+5 ms|\u2013",
        "OKX|lag-bar late|left: 50%; width: 50.0%|+5 ms|\u2013",
        "Jupiter|lag-bar late|left: 50%; width: 50.0%|+5 ms|\u2013"}},
  };
  for (const Case& c : cases) {
    Panel panel(LagPanelProps{with_lags(c.lags), {}, 7});
    EXPECT_EQ(headline(panel), c.headline) << c.what;
    EXPECT_EQ(bar_lines(panel), c.bars) << c.what;
  }
}

TEST(LagPanel, LegendNetworkAndTheMovesLine) {
  auto rows = with_lags({4.0});
  // Only Binance gets a lag, so it alone has a bar; its network time of 45.6 is rounded to 46 ms,
  // where an unset one shows a dash.
  rows[0].network_ms = 45.6;
  Panel panel(LagPanelProps{rows, {}, 0});
  EXPECT_EQ(panel.host.html(panel.host.find(".lag-legend")),
            "<div class=\"lag-row lag-legend muted small\"><span></span><span>\u2190 leads \u00b7 follows \u2192</span>"
            "<span class=\"num\">lag</span><span class=\"num\" title=\"Median time for a message to reach this machine\">"
            "network</span></div>");
  EXPECT_EQ(bar_lines(panel), (std::vector<std::string>{"Binance|lag-bar late|left: 50%; width: 50.0%|+4 ms|46 ms"}));
  EXPECT_EQ(panel.host.html(panel.host.find(".lag-headline")),
            "<p class=\"lag-headline\"><strong>Binance</strong> trails the others by ~<strong>4 ms</strong> on "
            "average</p>");
  std::string moves;
  // The loop keeps the text of the last match, which is the line with the count of moves.
  for (ui::NodeId p : panel.host.find_all("p.muted.small")) moves = panel.host.text(p);
  EXPECT_EQ(moves,
            "0 matched moves \u00b7 network = local receive time \u2212 exchange timestamp, including clock skew. A lag "
            "that mirrors the network gap is distance, not the exchange.");
  EXPECT_FALSE(panel.host.find("details")) << "no pairs, no table";
}

TEST(LagPanel, PairRowsCountOnlyReliablePairsFirst) {
  // The summary counts the reliable pairs, 2 of 3, but the unreliable one is still listed, marked
  // by its class. Rows stay in the order given: the unreliable pair is not moved to the end.
  const std::vector<LeadLag> pairs = {
      LeadLag{Venue::Binance, Venue::Okx, 35.4, 12, true},
      LeadLag{Venue::Bybit, Venue::Gate, 20.0, 3, false},
      LeadLag{Venue::Mexc, Venue::Jupiter, 0.0, 9, true},
  };
  Panel panel(LagPanelProps{with_lags({1.0}), pairs, 24});
  EXPECT_EQ(panel.host.text(panel.host.find("summary")), "Per pair (2 of 3 with enough moves)");
  std::vector<std::string> rows;
  // A reliable row carries an empty class attribute, so its string starts with ":"; a row with no
  // class attribute at all would start with "?:" and fail.
  for (ui::NodeId tr : panel.host.find_all("tr"))
    rows.push_back(panel.host.attr(tr, "class").value_or("?") + ":" + panel.host.text(tr));
  EXPECT_EQ(rows, (std::vector<std::string>{":OKXfollowsBinance+35 msn=12", "unreliable:GatefollowsBybit+20 msn=3",
                                            ":JupiterfollowsMEXC+0 msn=9"}));
  EXPECT_EQ(panel.host.attr(panel.host.find("details"), "open"), std::nullopt) << "closed until opened";
}

TEST(LagPanel, PerPairStaysAsTheUserLeftItWhenTheLagsComeAndGo) {
  const std::vector<LeadLag> pairs = {LeadLag{Venue::Binance, Venue::Okx, 35, 12, true}};
  for (const bool opened : {false, true}) {
    Panel panel(LagPanelProps{with_lags({}), pairs, 12});
    // The node is remembered before the lags change. Whether the table is open is kept on this
    // node, so replacing it when the headline and bars come or go would lose the user's choice.
    const ui::NodeId details = panel.host.find("details");
    if (opened) panel.host.click("summary");
    // The panel goes from waiting to bars, back to waiting and to bars again, so both directions
    // are covered.
    for (const auto& lags : {with_lags({8.0, -3.0}), with_lags({}), with_lags({5.0})}) {
      panel.set(LagPanelProps{lags, pairs, 24});
      EXPECT_EQ(panel.host.find("details"), details) << "the same page node";
      EXPECT_EQ(panel.host.attr(details, "open").has_value(), opened);
    }
  }
}

TEST(LagPanel, PairRowsAndBarsFollowTheirKeys) {
  std::vector<LeadLag> pairs = {LeadLag{Venue::Binance, Venue::Okx, 35, 12, true},
                                LeadLag{Venue::Bybit, Venue::Gate, 20, 3, false}};
  Panel panel(LagPanelProps{with_lags({1.0, 2.0}), pairs, 24});
  const auto trs = panel.host.find_all("tr");
  // Order and content change together: the Bybit and Gate pair moves to the top and its delay goes
  // from 20 to 50. The nodes must swap with the pairs, so a row's key may depend neither on its
  // position nor on the delay.
  std::swap(pairs[0], pairs[1]);
  pairs[0].median_delay_ms = 50;
  panel.set(LagPanelProps{with_lags({1.0, 2.0}), pairs, 24});
  const auto moved = panel.host.find_all("tr");
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0], trs[1]);
  EXPECT_EQ(moved[1], trs[0]);
}

TEST(LagRow, AScaleChangeRendersEveryBarEqualPropsNone) {
  Panel panel(LagPanelProps{with_lags({10.0, -5.0}), {}, 3});
  const auto first = panel.renders();
  EXPECT_EQ(first, 3u) << "the panel and two bars";
  panel.set(LagPanelProps{with_lags({10.0, -5.0}), {}, 3});
  EXPECT_EQ(panel.renders(), first);
  panel.set(LagPanelProps{with_lags({10.0, -5.0}), {}, 4});
  EXPECT_EQ(panel.renders(), first + 1) << "only the panel: its bars' props are equal";
  // Raising the top lag from 10 to 20 moves the scale as well, so the bar at -5 shrinks from 25 %
  // to 12.5 % although its own lag is the same. The panel and both bars render, 3 more on top of
  // the 1 from the previous step.
  panel.set(LagPanelProps{with_lags({20.0, -5.0}), {}, 4});
  EXPECT_EQ(panel.renders(), first + 4) << "the scale moved, so both bars render";
}

}  // namespace
