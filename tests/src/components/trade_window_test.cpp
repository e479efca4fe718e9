// The trade panel in the real web view with the application's stylesheet: a
// loaded wallet and one row of each kind, a screenshot in the build folder,
// and a transaction link that opens the explorer through the host.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.hpp"
#include "platform/window/window.hpp"
#include "src/components/trade.hpp"
#include "src/window_main.hpp"

namespace {

namespace win = platform::window;
namespace ui = platform::ui;
namespace core = tolvane_core::trade;
using namespace tolvane::components::trade;
using namespace std::chrono_literals;

std::string signature() {
  platform::crypto::Signature bytes{};
  bytes.fill(0x42);
  return platform::crypto::base58_encode(bytes);
}

TradeState busy_live_state() {
  TradeState s;
  s.sol_balance = 2.4871;
  s.usdt_balance = 312.5;
  s.wallet = core::WalletStatus::loaded("7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU");
  s.rpc_url = "https://user:secret@rpc.example.com/token?api-key=k";
  s.jupiter_label = "API key · 60 req/min";
  s.settings_path = "/home/u/.local/share/Pellinor/trade.toml";
  s.errors = {"balance: getBalance: node is behind"};
  s.live_today_sol = 1.5;
  s.max_trade_sol = 1;
  s.max_daily_sol = 5;
  s.max_slippage_bps = 50;
  s.live = true;
  s.busy = true;
  s.trades = {
      {.quoted_price = 150.1, .status = TradeStatus::confirming(), .time = "14:03:09", .signature = signature(),
       .id = 4, .size_sol = 0.5, .side = core::TradeSide::Buy, .live = true},
      {.quoted_price = 150.0, .fill_price = 149.7, .fee_sol = 0.000005, .status = TradeStatus::confirmed(),
       .time = "14:01:55", .signature = signature(), .id = 3, .size_sol = 1, .live = true},
      {.status = TradeStatus::rejected("not enough SOL: have 0.5000, need 1 + 0.01 for fees"), .time = "13:59:10",
       .id = 2, .size_sol = 1},
      {.quoted_price = 149.9, .status = TradeStatus::simulated(), .time = "13:58:02", .id = 1, .size_sol = 0.1},
  };
  return s;
}

ui::Element Root() { return ui::component(TradePanel, TradePanelProps{busy_live_state()}); }

TEST(TradePanelWindow, ShowsTheLivePanelAndOpensTheExplorer) {
  std::vector<std::string> pages;
  win::WindowConfig config = tolvane::window_config();
  config.open_external = [&pages](const std::string& page) { pages.push_back(page); };
  auto opened = win::Window::open(std::move(config));
  ASSERT_TRUE(opened) << opened.error().message;
  std::unique_ptr<win::Window> window = std::move(*opened);
  auto [tx, rx] = platform::rt::channel<TradeCmd>(16);
  window->launch(ui::component(Root), ui::Contexts().add(tx));

  const auto rows = [&] {
    auto r = window->evaluate("document.querySelectorAll('table.trades tbody tr').length");
    return r ? *r : std::string();
  };
  ASSERT_TRUE(window->pump_until([&] { return rows() == "4"; }, 15s)) << rows();
  auto host = window->evaluate("document.querySelectorAll('.card.trade p.muted.small')[1].textContent");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->find("secret"), std::string::npos) << *host;
  EXPECT_NE(host->find("rpc.example.com"), std::string::npos) << *host;

  const auto shot = window->save_screenshot(std::filesystem::path(TOLVANE_BINARY_DIR) / "trade_panel.png");
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_GT(shot->colours, 16u);

  ASSERT_TRUE(window->evaluate("document.querySelector('table.trades a').click()"));
  EXPECT_TRUE(window->pump_until([&] { return !pages.empty(); }, 5s));
  EXPECT_EQ(pages, std::vector<std::string>{std::string(explorer_url()) + "/tx/" + signature()});
  EXPECT_EQ(*window->evaluate("location.href.startsWith('tolvane:')"), "true") << "the page did not navigate";
}

}  // namespace
