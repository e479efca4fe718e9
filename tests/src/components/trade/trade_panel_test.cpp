#include "src/components/trade/trade_panel.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "tests/src/components/harness.hpp"
#include "tests/src/components/trade/trade_harness.hpp"

namespace {

using namespace tolvane::components::trade;
using tolvane::components::testing::Mounted;
using tolvane::components::trade::testing::TradeContexts;
using tolvane_core::trade::CreateWallet;
using tolvane_core::trade::Refresh;
using tolvane_core::trade::SetLive;
using tolvane_core::trade::Trade;
using tolvane_core::trade::TradeRecord;
using tolvane_core::trade::TradeSide;
using tolvane_core::trade::TradeStatus;
using tolvane_core::trade::WalletStatus;
namespace ui = platform::ui;
namespace log = platform::log;

using Panel = Mounted<TradePanelProps, TradePanel>;

constexpr const char* PUBKEY = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";

TradeState base_state() {
  TradeState s;
  s.wallet = WalletStatus::missing("/home/ann/.local/share/Pellinor/hot-wallet.json");
  s.rpc_url = "https://api.mainnet-beta.solana.com";
  s.jupiter_label = "keyless \u00b7 30 req/min";
  s.settings_path = "/home/ann/.local/share/Pellinor/trade.toml";
  s.max_trade_sol = 1.0;
  s.max_daily_sol = 5.0;
  s.max_slippage_bps = 50;
  return s;
}

TradeState loaded_state() {
  TradeState s = base_state();
  s.wallet = WalletStatus::loaded(PUBKEY);
  return s;
}

TradePanelProps props(TradeState s) { return TradePanelProps{std::move(s)}; }

struct Screen {
  Panel& panel;

  std::string text(std::string_view selector) const {
    const ui::NodeId node = panel.host.find(selector);
    return node ? panel.host.text(node) : "<missing " + std::string(selector) + ">";
  }
  std::vector<std::string> texts(std::string_view selector) const {
    std::vector<std::string> out;
    for (ui::NodeId node : panel.host.find_all(selector)) out.push_back(panel.host.text(node));
    return out;
  }
  bool disabled(std::string_view selector) const {
    const ui::NodeId node = panel.host.find(selector);
    EXPECT_TRUE(node) << selector;
    return panel.host.attr(node, "disabled").has_value();
  }
  // The button with exactly this text, 0 when none.
  ui::NodeId button(std::string_view label) const {
    for (ui::NodeId node : panel.host.find_all("button"))
      if (panel.host.text(node) == label) return node;
    return 0;
  }
};

TEST(TradePanel, NoWalletYet) {
  TradeContexts trade;
  TradeState s = base_state();
  s.errors = {"trade.toml: max_trade_sol 50 is above the hard cap of 10 SOL; using 10"};
  Panel panel(props(s), trade.contexts());
  Screen screen{panel};

  EXPECT_EQ(panel.host.attr(panel.host.find("div.card"), "class"), "card trade");
  EXPECT_EQ(screen.text(".trade-head h3"), "On-chain \u00b7 Jupiter \u00b7 hot wallet");
  EXPECT_EQ(panel.host.html(panel.host.find(".trade-head .badge")), "<span class=\"badge dry\">DRY RUN</span>");
  EXPECT_EQ(panel.host.html(panel.host.find(".wallet-row")),
            "<div class=\"wallet-row\"><span class=\"muted\">No hot wallet at "
            "/home/ann/.local/share/Pellinor/hot-wallet.json</span>"
            "<button class=\"btn\">Create hot wallet</button>"
            "<span class=\"muted small\">Fund it only with what you can afford to lose.</span></div>");
  EXPECT_TRUE(screen.disabled("button.sell"));
  EXPECT_TRUE(screen.disabled("button.buy"));
  EXPECT_TRUE(panel.host.attr(screen.button("Enable live trading\u2026"), "disabled"));
  EXPECT_EQ(screen.texts("p.error.small"), s.errors);
  EXPECT_FALSE(panel.host.find("table"));

  panel.host.click(screen.button("Create hot wallet"));
  EXPECT_EQ(trade.sent(), (std::vector<TradeCmd>{CreateWallet{}}));
}

TEST(TradePanel, TheControlsRowInOrder) {
  TradeContexts trade;
  Panel panel(props(loaded_state()), trade.contexts());
  EXPECT_EQ(panel.host.html(panel.host.find(".trade-controls")),
            "<div class=\"trade-controls\"><label class=\"size\">Size<input type=\"number\" step=\"0.1\" min=\"0\">"
            "SOL</label><button class=\"btn sell\">Sell SOL \u2192 USDT</button>"
            "<button class=\"btn buy\">Buy SOL with USDT</button><span class=\"spacer\"></span>"
            "<button class=\"btn ghost\">Enable live trading\u2026</button></div>");
  EXPECT_EQ(panel.host.value(panel.host.find(".size input")), "0.1");
}

TEST(TradePanel, TheWalletRowByWalletStatus) {
  struct Case {
    const char* what;
    WalletStatus wallet;
    std::optional<double> sol, usdt;
    const char* row;
    bool trade_enabled;
  };
  const std::vector<Case> cases = {
      {"loaded, balances not read yet", WalletStatus::loaded(PUBKEY), std::nullopt, std::nullopt,
       "<div class=\"wallet-row\"><span class=\"muted\">Wallet</span><code class=\"pubkey\" title=\"7xKXtg2CW87d97TXJSDpbD5"
       "jBkheTqA83TZRuJosgAsU\">7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU</code><span class=\"num\">\u2013 SOL</span>"
       "<span class=\"num\">\u2013 USDT</span><button class=\"btn ghost\">Refresh</button></div>",
       true},
      {"loaded with balances", WalletStatus::loaded(PUBKEY), 1.23456789, 250.005,
       "<div class=\"wallet-row\"><span class=\"muted\">Wallet</span><code class=\"pubkey\" title=\"7xKXtg2CW87d97TXJSDpbD5"
       "jBkheTqA83TZRuJosgAsU\">7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU</code><span class=\"num\">1.2346 SOL</span>"
       "<span class=\"num\">250.00 USDT</span><button class=\"btn ghost\">Refresh</button></div>",
       true},
      {"a key file that was refused", WalletStatus::error("/home/ann/hot-wallet.json is readable by others (mode 0644)"),
       std::nullopt, std::nullopt,
       "<div class=\"wallet-row\"><span class=\"error\">/home/ann/hot-wallet.json is readable by others (mode 0644)</span>"
       "</div>",
       false},
  };
  for (const Case& c : cases) {
    TradeContexts trade;
    TradeState s = base_state();
    s.wallet = c.wallet;
    s.sol_balance = c.sol;
    s.usdt_balance = c.usdt;
    Panel panel(props(s), trade.contexts());
    Screen screen{panel};
    EXPECT_EQ(panel.host.html(panel.host.find(".wallet-row")), c.row) << c.what;
    EXPECT_EQ(screen.disabled("button.sell"), !c.trade_enabled) << c.what;
    EXPECT_EQ(screen.disabled("button.buy"), !c.trade_enabled) << c.what;
    EXPECT_EQ(panel.host.attr(screen.button("Enable live trading\u2026"), "disabled").has_value(), !c.trade_enabled)
        << c.what;
  }

  TradeContexts trade;
  Panel panel(props(loaded_state()), trade.contexts());
  panel.host.click(Screen{panel}.button("Refresh"));
  EXPECT_EQ(trade.sent(), (std::vector<TradeCmd>{Refresh{}}));
}

TEST(TradePanel, LimitsAndEndpointLines) {
  struct Case {
    const char* what;
    double max_trade, today, max_daily;
    std::uint16_t slippage;
    std::string rpc_url;
    const char* limits;
    const char* endpoints;
  };
  const std::vector<Case> cases = {
      {"whole limits print without decimals", 1.0, 0.1234, 5.0, 50, "https://api.mainnet-beta.solana.com",
       "Max 1 SOL per trade \u00b7 live today 0.123 / 5 SOL \u00b7 slippage \u2264 50 bps",
       "Jupiter keyless \u00b7 30 req/min \u00b7 RPC api.mainnet-beta.solana.com \u00b7 settings "
       "/home/ann/.local/share/Pellinor/trade.toml"},
      {"fractions as short as they read back", 0.25, 0, 2.5, 100,
       "https://ann:hunter2@rpc.example.com:8443/v1/SECRETPATH?api-key=SECRETKEY",
       "Max 0.25 SOL per trade \u00b7 live today 0.000 / 2.5 SOL \u00b7 slippage \u2264 100 bps",
       "Jupiter keyless \u00b7 30 req/min \u00b7 RPC rpc.example.com:8443 \u00b7 settings "
       "/home/ann/.local/share/Pellinor/trade.toml"},
  };
  for (const Case& c : cases) {
    TradeContexts trade;
    TradeState s = base_state();
    s.max_trade_sol = c.max_trade;
    s.live_today_sol = c.today;
    s.max_daily_sol = c.max_daily;
    s.max_slippage_bps = c.slippage;
    s.rpc_url = c.rpc_url;
    Panel panel(props(s), trade.contexts());
    EXPECT_EQ(Screen{panel}.texts("p.muted.small"), (std::vector<std::string>{c.limits, c.endpoints})) << c.what;
    const std::string html = panel.host.html();
    for (const char* secret : {"hunter2", "ann:", "SECRETPATH", "SECRETKEY"})
      EXPECT_EQ(html.find(secret), std::string::npos) << secret << " reached the screen";
  }
}

TEST(TradePanel, TheRpcHostAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.mainnet-beta.solana.com", "api.mainnet-beta.solana.com"},
      {"http://127.0.0.1:8899", "127.0.0.1:8899"},
      {"https://rpc.example.com:8443/v1/KEY?api-key=KEY", "rpc.example.com:8443"},
      {"https://rpc.example.com?api-key=KEY", "rpc.example.com"},
      {"https://rpc.example.com#KEY", "rpc.example.com"},
      {"rpc.example.com/KEY?x=1", "rpc.example.com"},
      {"rpc.example.com", "rpc.example.com"},
      {"https://user:pass@rpc.example.com/", "rpc.example.com"},
      {"https://user:p@ss@rpc.example.com:80", "rpc.example.com:80"},
      {"user:pass@rpc.example.com/path", "rpc.example.com"},
      {"https://[::1]:8899/", "[::1]:8899"},
      {"https://rpc.example.com/path@elsewhere", "rpc.example.com"},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(rpc_host(url), host) << url;
}

TEST(TradePanel, SizesTypedAndSubmitted) {
  struct Case {
    const char* typed;
    std::optional<double> sent;  // absent: the size error, nothing sent
  };
  const std::vector<Case> cases = {
      {" 0.25 ", 0.25}, {"0.1", 0.1},     {"1e-3", 0.001}, {"+2", 2.0},   {"25", 25.0},  // above the limit: the actor's to refuse
      {"", std::nullopt}, {"   ", std::nullopt}, {"0", std::nullopt}, {"-0.5", std::nullopt}, {"-0", std::nullopt},
      {"abc", std::nullopt}, {"0.1 SOL", std::nullopt}, {"NaN", std::nullopt}, {"inf", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (TradeSide side : {TradeSide::Buy, TradeSide::Sell}) {
    for (const Case& c : cases) {
      TradeContexts trade;
      Panel panel(props(loaded_state()), trade.contexts());
      Screen screen{panel};
      panel.host.input(".size input", c.typed);
      panel.host.click(side == TradeSide::Buy ? "button.buy" : "button.sell");
      if (c.sent) {
        EXPECT_EQ(trade.sent(), (std::vector<TradeCmd>{Trade{side, *c.sent}})) << c.typed;
        EXPECT_TRUE(screen.texts("p.error").empty()) << c.typed;
        continue;
      }
      EXPECT_TRUE(trade.sent().empty()) << c.typed;
      EXPECT_EQ(screen.texts("p.error.small"), (std::vector<std::string>{"Enter a size in SOL, e.g. 0.1"})) << c.typed;
      EXPECT_EQ(panel.host.value(panel.host.find(".size input")), c.typed) << "the field keeps what was typed";

      panel.host.input(".size input", "0.5");
      panel.host.click(side == TradeSide::Buy ? "button.buy" : "button.sell");
      EXPECT_EQ(trade.sent(), (std::vector<TradeCmd>{Trade{side, 0.5}})) << c.typed;
      EXPECT_TRUE(screen.texts("p.error").empty()) << "the next valid submit clears the error";
    }
  }
}

TEST(TradePanel, WhileBusyTheTradeButtonsWaitTheLiveControlsDoNot) {
  TradeContexts trade;
  TradeState s = loaded_state();
  s.busy = true;
  Panel panel(props(s), trade.contexts());
  Screen screen{panel};
  EXPECT_TRUE(screen.disabled("button.sell"));
  EXPECT_TRUE(screen.disabled("button.buy"));
  EXPECT_EQ(screen.texts(".trade-controls span.muted"), (std::vector<std::string>{"working\u2026"}));
  EXPECT_FALSE(panel.host.attr(screen.button("Enable live trading\u2026"), "disabled"));
  panel.host.click(screen.button("Enable live trading\u2026"));
  panel.host.click(screen.button("Confirm live"));
  EXPECT_EQ(trade.sent(), (std::vector<TradeCmd>{SetLive{true}}));

  s.busy = false;
  panel.set(props(s));
  EXPECT_FALSE(screen.disabled("button.sell"));
  EXPECT_TRUE(screen.texts(".trade-controls span.muted").empty());
}

TEST(TradePanel, TheLiveConfirmationFlow) {
  TradeContexts trade;
  TradeState s = loaded_state();
  Panel panel(props(s), trade.contexts());
  Screen screen{panel};
  // What follows the spacer: the mode control.
  const auto mode_control = [&] {
    constexpr std::string_view SPACER = "<span class=\"spacer\"></span>";
    const std::string html = panel.host.html(panel.host.find(".trade-controls"));
    const std::size_t spacer = html.find(SPACER);
    if (spacer == std::string::npos) return "<no spacer in " + html + ">";
    return html.substr(spacer + SPACER.size());
  };
  const std::string at_rest = "<button class=\"btn ghost\">Enable live trading\u2026</button></div>";
  const std::string confirming =
      "<span class=\"error\">Real funds will be swapped.</span><button class=\"btn danger\">Confirm live</button>"
      "<button class=\"btn ghost\">Cancel</button></div>";
  const std::string live = "<button class=\"btn ghost\">Back to dry run</button></div>";

  EXPECT_EQ(mode_control(), at_rest);
  panel.host.click(screen.button("Enable live trading\u2026"));
  EXPECT_EQ(mode_control(), confirming);
  panel.host.click(screen.button("Cancel"));
  EXPECT_EQ(mode_control(), at_rest);
  EXPECT_TRUE(trade.sent().empty()) << "a cancelled confirmation sends nothing";

  panel.host.click(screen.button("Enable live trading\u2026"));
  panel.host.click(screen.button("Confirm live"));
  EXPECT_EQ(trade.sent(), (std::vector<TradeCmd>{SetLive{true}}));
  EXPECT_EQ(mode_control(), at_rest) << "dry run until the actor says otherwise";
  EXPECT_EQ(screen.text(".badge"), "DRY RUN");

  s.live = true;
  panel.set(props(s));
  EXPECT_EQ(panel.host.attr(panel.host.find("div.card"), "class"), "card trade live");
  EXPECT_EQ(panel.host.html(panel.host.find(".badge")), "<span class=\"badge live\">LIVE</span>");
  EXPECT_EQ(mode_control(), live);
  panel.host.click(screen.button("Back to dry run"));
  EXPECT_EQ(trade.sent(), (std::vector<TradeCmd>{SetLive{false}}));

  // Live wins over a confirmation left open.
  s.live = false;
  panel.set(props(s));
  panel.host.click(screen.button("Enable live trading\u2026"));
  s.live = true;
  panel.set(props(s));
  EXPECT_EQ(mode_control(), live);
}

TEST(TradePanel, AFullOrClosedChannelDropsTheCommandWithAWarning) {
  log::Capture capture;
  TradeContexts trade;
  Panel panel(props(loaded_state()), trade.contexts());
  Screen screen{panel};
  for (std::size_t i = 0; i < tolvane_core::trade::TRADE_CMD_CAPACITY; ++i) panel.host.click(screen.button("Refresh"));
  EXPECT_FALSE(capture.contains(log::Level::Warn, "trade command dropped: no available capacity"));
  panel.host.click("button.buy");
  EXPECT_TRUE(capture.contains(log::Level::Warn, "trade command dropped: no available capacity"));
  const auto sent = trade.sent();
  ASSERT_EQ(sent.size(), tolvane_core::trade::TRADE_CMD_CAPACITY);
  EXPECT_EQ(sent.back(), TradeCmd{Refresh{}}) << "the trade was the one dropped";
  EXPECT_TRUE(Screen{panel}.texts("p.error").empty()) << "nothing shows on screen";

  trade.trade_cmd_rx.close();
  panel.host.click("button.sell");
  EXPECT_TRUE(capture.contains(log::Level::Warn, "trade command dropped: channel closed"));
  for (const auto& r : capture.records())
    if (r.level == log::Level::Warn) {
      EXPECT_EQ(r.target, "tolvane::components::trade");
    }
}

TradeRecord record(std::uint64_t id) {
  TradeRecord r;
  r.id = id;
  r.time = "12:00:00";
  r.size_sol = 0.1;
  r.status = TradeStatus::simulated();
  r.quoted_price = 150.0 + static_cast<double>(id);
  return r;
}

// Newest first, as the actor keeps them.
std::vector<TradeRecord> records(std::uint64_t newest, std::size_t count) {
  std::vector<TradeRecord> out;
  for (std::uint64_t id = newest; out.size() < count; --id) out.push_back(record(id));
  return out;
}

// A loaded wallet with `count` trades, ids 1 to `count`.
TradeState with_trades(std::size_t count) {
  TradeState s = loaded_state();
  s.trades = records(count, count);
  return s;
}

TEST(TradePanel, TheTradeTableRowsKeyedById) {
  TradeContexts trade;
  TradeState s = with_trades(50);
  Panel panel(props(s), trade.contexts());
  Screen screen{panel};
  EXPECT_EQ(panel.host.html(panel.host.find("table.trades thead")),
            "<thead><tr><th>Time</th><th>Side</th><th class=\"num\">Size</th><th>Mode</th><th class=\"num\">Quoted</th>"
            "<th class=\"num\">Fill</th><th class=\"num\">Slip bps</th><th class=\"num\">Fee SOL</th><th>Status</th>"
            "<th>Tx</th></tr></thead>");
  auto rows = panel.host.find_all("table.trades tbody tr");
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(panel.host.text(panel.host.find_all("tbody tr td.num")[1]), "200.000") << "newest first";

  // A new trade: first, the oldest gone; every other row keeps its node and
  // is not rendered again.
  const ui::NodeId row_of_50 = rows[0];
  const ui::NodeId row_of_2 = rows[48];
  const auto before = panel.renders();
  s.trades = records(51, 50);
  s.trades.front().status = TradeStatus::quoting();
  panel.set(props(s));
  EXPECT_EQ(panel.renders(), before + 2) << "the panel and the new row";
  rows = panel.host.find_all("table.trades tbody tr");
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[1], row_of_50);
  EXPECT_EQ(rows[49], row_of_2);
  EXPECT_EQ(screen.texts("td.status").front(), "quoting\u2026");

  // One record changes: only its row renders.
  s.trades.front().status = TradeStatus::simulated();
  panel.set(props(s));
  EXPECT_EQ(panel.renders(), before + 4);
  EXPECT_EQ(screen.texts("td.status").front(), "would succeed");

  // An equal state renders nothing.
  panel.set(props(s));
  EXPECT_EQ(panel.renders(), before + 4);

  s.trades.clear();
  panel.set(props(s));
  EXPECT_FALSE(panel.host.find("table")) << "no trades, no table";
}

TEST(TradePanel, APanelPlacedAgainStartsAfresh) {
  TradeContexts trade;
  {
    Panel panel(props(loaded_state()), trade.contexts());
    panel.host.input(".size input", "abc");
    panel.host.click("button.buy");
    panel.host.click(Screen{panel}.button("Enable live trading\u2026"));
    ASSERT_TRUE(Screen{panel}.button("Confirm live"));
  }
  Panel panel(props(loaded_state()), trade.contexts());
  Screen screen{panel};
  EXPECT_EQ(panel.host.value(panel.host.find(".size input")), "0.1");
  EXPECT_TRUE(screen.button("Enable live trading\u2026"));
  EXPECT_TRUE(screen.texts("p.error").empty());
}

TEST(TradePanel, TheTableTheFieldAndTheModeButtonKeepTheirNodesWhileLinesComeAndGo) {
  TradeContexts trade;
  TradeState s = with_trades(3);
  Panel panel(props(s), trade.contexts());
  Screen screen{panel};
  const ui::NodeId table = panel.host.find("table.trades");
  const ui::NodeId size = panel.host.find(".size input");
  const ui::NodeId mode = screen.button("Enable live trading\u2026");
  ASSERT_TRUE(table && size && mode);
  panel.host.input(size, "0.4");
  struct Case {
    bool busy;
    std::vector<std::string> errors;
  };
  for (const Case& c : std::vector<Case>{{true, {}}, {false, {"rpc: timed out"}}, {true, {"a", "b"}}, {false, {}}}) {
    s.busy = c.busy;
    s.errors = c.errors;
    panel.set(props(s));
    EXPECT_EQ(screen.texts("p.error.small"), c.errors);
    EXPECT_EQ(panel.host.find("table.trades"), table);
    EXPECT_EQ(panel.host.find(".size input"), size);
    EXPECT_EQ(panel.host.value(size), "0.4");
    EXPECT_EQ(screen.button("Enable live trading\u2026"), mode);
  }
}

}  // namespace
