#include "src/components/trade.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "tests/src/components/harness.hpp"

namespace {

using namespace tolvane::components::trade;
using tolvane::components::testing::Mounted;
namespace core = tolvane_core::trade;
namespace ui = platform::ui;
using core::TradeSide;
using core::WalletStatus;

const std::string PUBKEY = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";

// The panel mounted with a command channel of its own.
struct Panel {
  explicit Panel(TradeState state, std::size_t capacity = 16) : channel(platform::rt::channel<TradeCmd>(capacity)) {
    mounted = std::make_unique<Mounted<TradePanelProps, TradePanel>>(TradePanelProps{std::move(state)},
                                                                     ui::Contexts().add(channel.first));
  }
  ui::HeadlessHost& host() { return mounted->host; }
  std::vector<TradeCmd> sent() {
    std::vector<TradeCmd> out;
    while (auto cmd = channel.second.try_recv()) out.push_back(std::move(*cmd));
    return out;
  }
  bool disabled(std::string_view selector) { return host().attr(host().find(selector), "disabled").has_value(); }
  std::string text_of(std::string_view selector) { return host().text(host().find(selector)); }
  std::vector<std::string> texts(std::string_view selector) {
    std::vector<std::string> out;
    for (ui::NodeId id : host().find_all(selector)) out.push_back(host().text(id));
    return out;
  }

  std::pair<TradeCmdTx, platform::rt::Receiver<TradeCmd>> channel;
  std::unique_ptr<Mounted<TradePanelProps, TradePanel>> mounted;
};

TradeState fresh_state() {
  TradeState s;
  s.wallet = WalletStatus::missing("/home/u/.local/share/Pellinor/hot-wallet.json");
  s.rpc_url = "https://api.mainnet-beta.solana.com";
  s.jupiter_label = "keyless · 30 req/min";
  s.settings_path = "/home/u/.local/share/Pellinor/trade.toml";
  s.errors = {"trade.toml: max_trade_sol 20 is above 10; using 10"};
  s.max_trade_sol = 1.0;
  s.max_daily_sol = 5.0;
  s.max_slippage_bps = 50;
  return s;
}

TradeState loaded_state() {
  TradeState s = fresh_state();
  s.wallet = WalletStatus::loaded(PUBKEY);
  s.errors.clear();
  return s;
}

TEST(TradePanel, WithoutAWalletOffersToCreateOneAndNothingElse) {
  Panel panel(fresh_state());
  EXPECT_EQ(panel.host().attr(panel.host().find("div"), "class"), "card trade");
  EXPECT_EQ(panel.text_of("h3"), "On-chain · Jupiter · hot wallet");
  EXPECT_EQ(panel.text_of("span.badge.dry"), "DRY RUN");
  EXPECT_EQ(panel.texts(".wallet-row span"),
            (std::vector<std::string>{"No hot wallet at /home/u/.local/share/Pellinor/hot-wallet.json",
                                      "Fund it only with what you can afford to lose."}));
  EXPECT_EQ(panel.texts("p.muted.small"),
            (std::vector<std::string>{
                "Max 1 SOL per trade · live today 0.000 / 5 SOL · slippage ≤ 50 bps",
                "Jupiter keyless · 30 req/min · RPC api.mainnet-beta.solana.com · settings "
                "/home/u/.local/share/Pellinor/trade.toml"}));
  EXPECT_EQ(panel.texts("p.error.small"), fresh_state().errors);
  EXPECT_TRUE(panel.disabled("button.sell"));
  EXPECT_TRUE(panel.disabled("button.buy"));
  EXPECT_EQ(panel.text_of(".trade-controls button.ghost"), "Enable live trading…");
  EXPECT_TRUE(panel.disabled(".trade-controls button.ghost"));
  EXPECT_EQ(panel.host().find("table"), 0u);

  panel.host().click(".wallet-row button");
  auto sent = panel.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<core::CreateWallet>(sent[0]));
}

TEST(TradePanel, ALoadedWalletShowsItsKeyBalancesAndRefresh) {
  TradeState s = loaded_state();
  Panel panel(s);
  EXPECT_EQ(panel.text_of("code.pubkey"), PUBKEY);
  EXPECT_EQ(panel.host().attr(panel.host().find("code.pubkey"), "title"), PUBKEY);
  EXPECT_EQ(panel.texts(".wallet-row span.num"), (std::vector<std::string>{"– SOL", "– USDT"}));
  s.sol_balance = 1.23456;
  s.usdt_balance = 150.5;
  panel.mounted->set(TradePanelProps{s});
  EXPECT_EQ(panel.texts(".wallet-row span.num"), (std::vector<std::string>{"1.2346 SOL", "150.50 USDT"}));
  panel.host().click(".wallet-row button.ghost");
  auto sent = panel.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<core::Refresh>(sent[0]));

  s.wallet = WalletStatus::error("/k is readable by other users (Everyone can read it); run: chmod 600 '/k'");
  panel.mounted->set(TradePanelProps{s});
  EXPECT_EQ(panel.host().find(".wallet-row button"), 0u);
  EXPECT_EQ(panel.text_of(".wallet-row span.error"), s.wallet.text);
  EXPECT_TRUE(panel.disabled("button.sell"));
}

TEST(TradePanel, SizesAreReadFromTheFieldAndBadOnesAreNotSent) {
  Panel panel(loaded_state());
  EXPECT_EQ(panel.host().value(panel.host().find("input")), "0.1");
  panel.host().input("input", " 0.25 ");
  panel.host().click("button.buy");
  panel.host().input("input", "2e-1");
  panel.host().click("button.sell");
  auto sent = panel.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<core::Trade>(sent[0]), (core::Trade{TradeSide::Buy, 0.25}));
  EXPECT_EQ(std::get<core::Trade>(sent[1]), (core::Trade{TradeSide::Sell, 0.2}));

  for (const char* bad : {"0", "-1", "abc", "", "nan", "1 2"}) {
    panel.host().input("input", bad);
    panel.host().click("button.sell");
    EXPECT_EQ(panel.texts("p.error.small"), std::vector<std::string>{"Enter a size in SOL, e.g. 0.1"}) << bad;
    EXPECT_TRUE(panel.sent().empty()) << bad;
  }
  panel.host().input("input", "5");
  panel.host().click("button.sell");
  EXPECT_TRUE(panel.texts("p.error.small").empty());
  EXPECT_EQ(std::get<core::Trade>(panel.sent().at(0)).size_sol, 5.0) << "the actor checks the limits";
}

TEST(TradePanel, BusyDisablesTradingButNotTheModeControl) {
  TradeState s = loaded_state();
  s.busy = true;
  Panel panel(s);
  EXPECT_TRUE(panel.disabled("button.sell"));
  EXPECT_TRUE(panel.disabled("button.buy"));
  EXPECT_EQ(panel.text_of(".trade-controls span.muted"), "working…");
  EXPECT_FALSE(panel.disabled(".trade-controls button.ghost"));
}

TEST(TradePanel, LiveModeNeedsAConfirmationAndTheActorsWord) {
  TradeState s = loaded_state();
  Panel panel(s);
  panel.host().click(".trade-controls button.ghost");
  EXPECT_EQ(panel.text_of(".trade-controls span.error"), "Real funds will be swapped.");
  panel.host().click(".trade-controls button.ghost");  // Cancel
  EXPECT_EQ(panel.host().find(".trade-controls span.error"), 0u);
  EXPECT_TRUE(panel.sent().empty());

  panel.host().click(".trade-controls button.ghost");
  panel.host().click("button.danger");
  auto sent = panel.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<core::SetLive>(sent[0]), core::SetLive{true});
  EXPECT_EQ(panel.text_of(".trade-controls button.ghost"), "Enable live trading…") << "until the actor publishes";

  s.live = true;
  panel.mounted->set(TradePanelProps{s});
  EXPECT_EQ(panel.host().attr(panel.host().find("div"), "class"), "card trade live");
  EXPECT_EQ(panel.text_of("span.badge.live"), "LIVE");
  EXPECT_EQ(panel.text_of(".trade-controls button.ghost"), "Back to dry run");
  panel.host().click(".trade-controls button.ghost");
  EXPECT_EQ(std::get<core::SetLive>(panel.sent().at(0)), core::SetLive{false});
}

TEST(TradePanel, CommandsFindingNoRoomAreDroppedWithAWarning) {
  platform::log::Capture log;
  Panel panel(loaded_state(), 1);
  panel.host().click(".wallet-row button.ghost");
  panel.host().click(".wallet-row button.ghost");
  EXPECT_TRUE(log.contains(platform::log::Level::Warn, "trade command dropped: no available capacity"));
  EXPECT_EQ(panel.sent().size(), 1u);
}

TEST(TradePanel, RpcHostShowsNoCredentialsPathOrQuery) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.mainnet-beta.solana.com", "api.mainnet-beta.solana.com"},
      {"https://node.example:8443/rpc/token?api-key=k", "node.example:8443"},
      {"https://user:secret@node.example/rpc", "node.example"},
      {"node.example/rpc", "node.example"},
      {"node.example?x", "node.example"},
      {"http://127.0.0.1:8899", "127.0.0.1:8899"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(rpc_host(url), host) << url;
}

TEST(TradePanel, TradesAreOneKeyedRowEach) {
  TradeState s = loaded_state();
  for (std::uint64_t id = 50; id >= 1; --id) {
    s.trades.push_back(core::TradeRecord{.status = TradeStatus::simulated(), .time = "12:00:00", .id = id, .size_sol = 0.1});
  }
  Panel panel(s);
  EXPECT_EQ(panel.texts("table.trades th"),
            (std::vector<std::string>{"Time", "Side", "Size", "Mode", "Quoted", "Fill", "Slip bps", "Fee SOL", "Status",
                                      "Tx"}));
  EXPECT_EQ(panel.host().find_all("th.num").size(), 5u);
  EXPECT_EQ(panel.host().find_all("tbody tr").size(), 50u);

  // One changed record renders one row again.
  const auto before = panel.mounted->renders();
  s.trades[3].status = TradeStatus::failed("x");
  panel.mounted->set(TradePanelProps{s});
  EXPECT_EQ(panel.mounted->renders() - before, 2u) << "the panel and one row";
}

TEST(TradeRow, Cells) {
  struct Case {
    const char* what;
    core::TradeRecord record;
    std::vector<std::string> cells;
    std::string status_class;
  };
  const Case cases[] = {
      {"dry, quoted only",
       {.quoted_price = 150.25, .status = TradeStatus::quoting(), .time = "09:15:02", .id = 1, .size_sol = 0.1},
       {"09:15:02", "Sell SOL", "0.1", "dry", "150.250", "–", "–", "–", "quoting…", ""}, "status pending"},
      {"confirmed buy",
       {.quoted_price = 150.0, .fill_price = 150.3, .fee_sol = 0.000005, .status = TradeStatus::confirmed(),
        .time = "t", .id = 2, .size_sol = 1.0, .side = TradeSide::Buy, .live = true},
       {"t", "Buy SOL", "1", "live", "150.000", "150.300", "+20.0", "0.000005", "confirmed", ""}, "status ok"},
      {"confirmed sell",
       {.quoted_price = 150.0, .fill_price = 150.3, .fee_sol = 0.0, .status = TradeStatus::confirmed(), .time = "t",
        .id = 3, .size_sol = 1.0, .live = true},
       {"t", "Sell SOL", "1", "live", "150.000", "150.300", "-20.0", "0.000000", "confirmed", ""}, "status ok"},
      {"rejected", {.status = TradeStatus::rejected("no wallet loaded"), .time = "t", .id = 4, .size_sol = 0.5},
       {"t", "Sell SOL", "0.5", "dry", "–", "–", "–", "–", "rejected: no wallet loaded", ""}, "status warn"},
      {"failed", {.quoted_price = 0.0, .status = TradeStatus::failed("boom"), .time = "t", .id = 5, .size_sol = 0.5},
       {"t", "Sell SOL", "0.5", "dry", "0.00", "–", "–", "–", "failed: boom", ""}, "status error"},
  };
  for (const auto& c : cases) {
    Mounted<TradeRowProps, TradeRow> row(TradeRowProps{c.record});
    std::vector<std::string> cells;
    for (ui::NodeId td : row.host.find_all("td")) cells.push_back(row.host.text(td));
    EXPECT_EQ(cells, c.cells) << c.what;
    const ui::NodeId status = row.host.find_all("td").at(8);
    EXPECT_EQ(row.host.attr(status, "class"), c.status_class) << c.what;
    EXPECT_EQ(row.host.attr(status, "title"), c.cells[8]) << c.what;
  }
}

TEST(TradeRow, PricesKeepFiveSignificantDigitsWithinTwoToTenDecimals) {
  EXPECT_EQ(format_price(150.25), "150.250");
  EXPECT_EQ(format_price(12345), "12345.00");
  EXPECT_EQ(format_price(0.0123), "0.0123000");
  EXPECT_EQ(format_price(0), "0.00");
  EXPECT_EQ(format_price(-3), "-3.00");
  EXPECT_EQ(format_price(1e-9), "0.0000000010");
  EXPECT_EQ(format_optional_number(std::nullopt, 4), "–");
}

TEST(TradeRow, OnlyARealSignatureLinksToTheExplorer) {
  platform::crypto::Signature bytes{};
  bytes.fill(0x5a);
  const std::string signature = platform::crypto::base58_encode(bytes);
  core::TradeRecord record{.status = TradeStatus::confirmed(), .signature = signature, .id = 1, .live = true};
  Mounted<TradeRowProps, TradeRow> row(TradeRowProps{record});
  const ui::NodeId link = row.host.find("a");
  ASSERT_NE(link, 0u);
  EXPECT_EQ(row.host.text(link), signature.substr(0, 4) + "…" + signature.substr(signature.size() - 4));
  EXPECT_EQ(row.host.attr(link, "title"), signature);
  EXPECT_EQ(row.host.attr(link, "href"), "#");
  EXPECT_TRUE(row.host.click(link).default_prevented);
  EXPECT_EQ(row.host.opened(), std::vector<std::string>{std::string(explorer_url()) + "/tx/" + signature});

  EXPECT_EQ(short_signature("5abc"), "5abc");
  for (const std::string& not_signature : {std::string("5abc"), std::string("javascript:alert(1)//"), signature + "1",
                                          std::string("0OIl") + signature.substr(4)}) {
    core::TradeRecord r = record;
    r.signature = not_signature;
    Mounted<TradeRowProps, TradeRow> other(TradeRowProps{r});
    EXPECT_EQ(other.host.find("a"), 0u) << not_signature;
  }
}

}  // namespace
