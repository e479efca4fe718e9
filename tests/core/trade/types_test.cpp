/*
 * Compares trade statuses and trade states with literal expectations: the debug text, which
 * statuses are final, and what a default-constructed state holds.
 */
#include "core/trade/types.hpp"

#include <gtest/gtest.h>

namespace trade = tolvane_core::trade;
using trade::TradeStatus;

TEST(TradeStatus, DebugTextNamesTheKindAndQuotesItsText) {
  struct Case {
    TradeStatus status;
    std::string debug;
  };
  const Case cases[] = {
      {TradeStatus::quoting(), "Quoting"},
      {TradeStatus::simulating(), "Simulating"},
      {TradeStatus::confirming(), "Confirming"},
      {TradeStatus::simulated(), "Simulated"},
      {TradeStatus::confirmed(), "Confirmed"},
      {TradeStatus::rejected("no wallet loaded"), R"(Rejected("no wallet loaded"))"},
      {TradeStatus::failed("say \"hi\"\\\n"), R"(Failed("say \"hi\"\\\n"))"},
      {TradeStatus::failed("\x1b"), R"(Failed("\u{1b}"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.fmt_debug(), c.debug);
}

TEST(TradeStatus, OnlyTheLastFourAreFinal) {
  EXPECT_FALSE(TradeStatus::quoting().is_final());
  EXPECT_FALSE(TradeStatus::confirming().is_final());
  EXPECT_TRUE(TradeStatus::simulated().is_final());
  EXPECT_TRUE(TradeStatus::failed("x").is_final());
}

TEST(TradeState, DefaultIsTheEmptyStateAndEqualityIsFieldByField) {
  trade::TradeState empty;
  EXPECT_FALSE(empty.sol_balance);
  EXPECT_EQ(empty.wallet, trade::WalletStatus::missing(""));
  EXPECT_TRUE(empty.trades.empty());
  EXPECT_EQ(empty.max_slippage_bps, 0);
  EXPECT_FALSE(empty.live || empty.busy);

  trade::TradeState a;
  a.trades.push_back(trade::TradeRecord{.id = 1, .live = true});
  trade::TradeState b = a;
  EXPECT_EQ(a, b);
  // The copy has its own list of trades, so this leaves a alone; one differing field inside one
  // record must already make the states unequal.
  b.trades[0].fee_sol = 0.000005;
  EXPECT_NE(a, b);
}
