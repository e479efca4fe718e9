/*
 * Checks the scanner's plain data types: the exchange table, the rule that marks an edge as open
 * or suspect, and the equality and copying of rows and snapshots.
 */
#include "core/scanner/types.hpp"

#include <gtest/gtest.h>

namespace tolvane_core::scanner {
namespace {

TEST(ListingExchange, NamesAndFeesInOrder) {
  const char* names[] = {"Gate", "MEXC", "Bybit", "OKX"};
  const double fees[] = {10.0, 5.0, 10.0, 10.0};
  for (std::size_t i = 0; i < LISTING_EXCHANGES.size(); ++i) {
    // The enum value must equal its position in the array, so reordering either one alone fails
    // here.
    EXPECT_EQ(static_cast<std::size_t>(LISTING_EXCHANGES[i]), i);
    EXPECT_EQ(display_name(LISTING_EXCHANGES[i]), names[i]);
    EXPECT_EQ(taker_fee_bps(LISTING_EXCHANGES[i]), fees[i]);
  }
  // 30 days of 86'400 s.
  EXPECT_EQ(LISTING_WINDOW, 2'592'000);
  EXPECT_EQ(LISTING_WINDOW_DAYS, 30);
}

TEST(BestEdge, OpenAndSuspectRule) {
  const struct {
    double gross;
    double net;
    std::optional<std::string> blocked;
    bool open;
    bool suspect;
  } cases[] = {
      {45, 30, {}, true, false},
      {45, 29.99, {}, false, false},
      {2000, 500, {}, false, true},
      {2000, 10, {}, false, true},
      {1999.9, 30, {}, true, false},
      {600, 500, "Gate deposits closed", false, false},
      {-20, -45, {}, false, false},
  };
  for (const auto& c : cases) {
    const BestEdge edge{.gross_bps = c.gross, .net_bps = c.net, .blocked = c.blocked};
    EXPECT_EQ(edge.open(), c.open) << c.gross << " " << c.net;
    EXPECT_EQ(edge.suspect(), c.suspect) << c.gross << " " << c.net;
  }
}

TEST(NewListing, EqualityIsFieldByField) {
  NewListing a;
  a.symbol = "XYZ";
  NewListing b = a;
  EXPECT_EQ(a, b);
  // An unset change and a change of 0.0 are different values.
  b.change_24h_pct = 0.0;
  EXPECT_NE(a, b);
  a.change_24h_pct = std::nan("");
  b.change_24h_pct = std::nan("");
  EXPECT_NE(a, b);  // NaN equals nothing
}

TEST(ScanSnapshot, CopyIsIndependent) {
  ScanSnapshot own;
  own.rows.push_back(NewListing{.symbol = "XYZ"});
  own.status = "busy";
  const ScanSnapshot copy = own;
  // The rows, the status and the events of the original are all changed after the copy, which must
  // still show the old ones.
  own.rows[0].symbol = "ABC";
  own.status.reset();
  own.events.push_back(LogEvent::make(EventKind::Listing, "x"));
  EXPECT_EQ(copy.rows.at(0).symbol, "XYZ");
  EXPECT_EQ(copy.status, "busy");
  EXPECT_TRUE(copy.events.empty());
  EXPECT_EQ(ScanSnapshot{}, (ScanSnapshot{{}, {}, {}, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace tolvane_core::scanner
