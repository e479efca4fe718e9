#include "src/components/trade/trade_row.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/trade/explorer.hpp"
#include "platform/crypto/crypto.hpp"
#include "tests/src/components/harness.hpp"

namespace {

using namespace tolvane::components::trade;
using tolvane::components::testing::Mounted;
using tolvane_core::trade::TradeSide;
namespace ui = platform::ui;
namespace crypto = platform::crypto;

using Row = Mounted<TradeRowProps, TradeRow>;

// A well-formed signature: the Base58 text of 64 bytes.
std::string signature_of(std::uint8_t fill) {
  std::array<std::uint8_t, crypto::SIGNATURE_BYTES> bytes{};
  bytes.fill(fill);
  return crypto::base58_encode(bytes);
}

TradeRecord record(TradeSide side, bool live, TradeStatus status) {
  TradeRecord r;
  r.id = 7;
  r.time = "14:05:09";
  r.side = side;
  r.size_sol = 0.1;
  r.live = live;
  r.status = std::move(status);
  return r;
}

std::vector<std::string> cells(Row& row) {
  std::vector<std::string> out;
  for (ui::NodeId td : row.host.find_all("td")) out.push_back(row.host.text(td));
  return out;
}

TEST(TradeRow, ADryRunBeingQuoted) {
  TradeRecord r = record(TradeSide::Sell, false, TradeStatus::quoting());
  r.quoted_price = 150.25;
  Row row(TradeRowProps{r});
  EXPECT_EQ(row.host.html(),
            "<tr><td class=\"muted\">14:05:09</td><td>Sell SOL</td><td class=\"num\">0.1</td><td>dry</td>"
            "<td class=\"num\">150.250</td><td class=\"num\">\u2013</td><td class=\"num\">\u2013</td>"
            "<td class=\"num\">\u2013</td>"
            "<td class=\"status pending\" title=\"quoting\u2026\">quoting\u2026</td><td></td></tr>");
}

TEST(TradeRow, PricesSlipAndFee) {
  struct Case {
    const char* what;
    TradeSide side;
    double size;
    std::optional<double> quoted, fill, fee;
    std::vector<std::string> shown;  // size, quoted, fill, slip, fee
  };
  const std::vector<Case> cases = {
      {"a buy filled worse than quoted", TradeSide::Buy, 1.0, 150.0, 150.3, 0.000005,
       {"1", "150.000", "150.300", "+20.0", "0.000005"}},
      {"a sell filled at the same prices is better for the user", TradeSide::Sell, 0.25, 150.0, 150.3, 0.0,
       {"0.25", "150.000", "150.300", "-20.0", "0.000000"}},
      {"a fill equal to the quote", TradeSide::Sell, 2, 150.0, 150.0, std::nullopt,
       {"2", "150.000", "150.000", "+0.0", "\u2013"}},
      {"price decimals follow the magnitude", TradeSide::Buy, 0.1, 12345.0, 0.0123, std::nullopt,
       {"0.1", "12345.00", "0.0123000", "-10000.0", "\u2013"}},
      {"a price of zero", TradeSide::Buy, 0.1, 0.0, std::nullopt, std::nullopt, {"0.1", "0.00", "\u2013", "\u2013", "\u2013"}},
  };
  for (const Case& c : cases) {
    TradeRecord r = record(c.side, true, TradeStatus::confirmed());
    r.size_sol = c.size;
    r.quoted_price = c.quoted;
    r.fill_price = c.fill;
    r.fee_sol = c.fee;
    Row row(TradeRowProps{r});
    const auto shown = cells(row);
    ASSERT_EQ(shown.size(), 10u) << c.what;
    EXPECT_EQ(shown[1], c.side == TradeSide::Buy ? "Buy SOL" : "Sell SOL") << c.what;
    EXPECT_EQ(shown[3], "live") << c.what;
    EXPECT_EQ((std::vector<std::string>{shown[2], shown[4], shown[5], shown[6], shown[7]}), c.shown) << c.what;
  }
}

TEST(TradeRow, StatusTextsAndKinds) {
  struct Case {
    TradeStatus status;
    const char* text;
    const char* cls;
  };
  const std::vector<Case> cases = {
      {TradeStatus::quoting(), "quoting\u2026", "status pending"},
      {TradeStatus::simulating(), "simulating\u2026", "status pending"},
      {TradeStatus::confirming(), "confirming\u2026", "status pending"},
      {TradeStatus::simulated(), "would succeed", "status ok"},
      {TradeStatus::confirmed(), "confirmed", "status ok"},
      {TradeStatus::rejected("size 2 SOL exceeds max_trade_sol 1 SOL"), "rejected: size 2 SOL exceeds max_trade_sol 1 SOL",
       "status warn"},
      {TradeStatus::failed("simulation: {\"InstructionError\":[2,{\"Custom\":1}]} <b>"),
       "failed: simulation: {\"InstructionError\":[2,{\"Custom\":1}]} <b>", "status error"},
  };
  for (const Case& c : cases) {
    Row row(TradeRowProps{record(TradeSide::Buy, false, c.status)});
    const ui::NodeId cell = row.host.find("td.status");
    ASSERT_TRUE(cell) << c.text;
    EXPECT_EQ(row.host.attr(cell, "class"), c.cls) << c.text;
    EXPECT_EQ(row.host.text(cell), c.text);
    EXPECT_EQ(row.host.attr(cell, "title"), c.text) << "the whole reason, also where the cell cuts it";
  }
}

TEST(TradeRow, ShortSignatures) {
  const std::string sig = signature_of(0xAB);
  ASSERT_GE(sig.size(), 87u);
  EXPECT_EQ(short_signature(sig), sig.substr(0, 4) + "\u2026" + sig.substr(sig.size() - 4));
  EXPECT_EQ(short_signature("123456789012"), "123456789012") << "twelve characters are shown whole";
  EXPECT_EQ(short_signature("1234567890123"), "1234\u20260123");
  EXPECT_EQ(short_signature(""), "");
  // Characters, not bytes: a multi-byte character is never cut in two.
  EXPECT_EQ(short_signature("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  EXPECT_EQ(short_signature("\u00e9bcdefghijkl\u00e9"), "\u00e9bcd\u2026jkl\u00e9");
}

TEST(TradeRow, AWellFormedSignatureLinksToTheExplorer) {
  TradeRecord r = record(TradeSide::Buy, true, TradeStatus::failed(tolvane_core::trade::confirm_timeout_text()));
  r.signature = signature_of(0x5C);
  Row row(TradeRowProps{r});
  const ui::NodeId link = row.host.find("td a");
  ASSERT_TRUE(link);
  EXPECT_EQ(row.host.attr(link, "href"), "#");
  EXPECT_EQ(row.host.attr(link, "title"), *r.signature);
  EXPECT_EQ(row.host.text(link), short_signature(*r.signature));

  EXPECT_TRUE(row.host.click(link).default_prevented) << "the anchor itself goes nowhere";
  EXPECT_EQ(row.host.opened(), (std::vector<std::string>{std::string(explorer_origin()) + "/tx/" + *r.signature}));
  EXPECT_TRUE(explorer_origin().starts_with("https://"));
  // The time-out message sends the user to the same explorer, by its host.
  EXPECT_EQ("https://" + std::string(tolvane_core::trade::explorer_host()), explorer_origin());
  EXPECT_EQ(r.status.text,
            "no confirmation after 90 s; check the signature on " + std::string(tolvane_core::trade::explorer_host()));
}

TEST(TradeRow, WhatIsNotASignatureNeverBecomesALink) {
  std::array<std::uint8_t, crypto::PUBLIC_KEY_BYTES> key{};
  key.fill(0x11);
  const std::string sixty_four = signature_of(0x22);
  const std::vector<std::string> answers = {
      crypto::base58_encode(key),                 // Base58, but 32 bytes
      sixty_four + "1",                           // 65 bytes
      sixty_four.substr(0, sixty_four.size() - 2) + "0O",  // outside the alphabet
      "https://evil.example/phish",
      "x\" onclick=\"alert(1)",
      "",
  };
  for (const std::string& answer : answers) {
    EXPECT_FALSE(transaction_page(answer)) << answer;
    TradeRecord r = record(TradeSide::Sell, true, TradeStatus::confirming());
    r.signature = answer;
    Row row(TradeRowProps{r});
    EXPECT_FALSE(row.host.find("a")) << answer;
    const ui::NodeId shown = row.host.find("td span");
    ASSERT_TRUE(shown) << answer;
    EXPECT_EQ(row.host.text(shown), short_signature(answer));
    EXPECT_EQ(row.host.attr(shown, "title"), answer);
    row.host.click(shown);
    EXPECT_TRUE(row.host.opened().empty()) << answer;
  }
  EXPECT_EQ(transaction_page(sixty_four), std::string(explorer_origin()) + "/tx/" + sixty_four);
}

TEST(TradeRow, AnEqualRecordSkipsTheRenderAChangedOneRenders) {
  TradeRecord r = record(TradeSide::Buy, true, TradeStatus::confirming());
  Row row(TradeRowProps{r});
  const auto before = row.renders();
  row.set(TradeRowProps{r});
  EXPECT_EQ(row.renders(), before);

  r.fee_sol = 0.000005;  // absent against present
  row.set(TradeRowProps{r});
  EXPECT_EQ(row.renders(), before + 1);
  EXPECT_EQ(cells(row)[7], "0.000005");

  r.quoted_price = std::numeric_limits<double>::quiet_NaN();
  row.set(TradeRowProps{r});
  row.set(TradeRowProps{r});
  EXPECT_EQ(row.renders(), before + 3) << "a NaN never compares equal";
}

}  // namespace
