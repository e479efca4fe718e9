// The whole window under a (virtual) display, against the loopback fakes of
// every exchange, the aggregator and the scanner's sources: the start-up of
// the window mode, the root component in the real web view, a user's clicks
// and typing, and a screenshot of each tab in the build folder.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/window/window.hpp"
#include "src/app.hpp"
#include "src/window_main.hpp"
#include "tests/src/window_fixture.hpp"

namespace win = platform::window;
namespace ui = platform::ui;
using namespace std::chrono_literals;

namespace {

class AppWindowTest : public tolvane::testing::AppWindowFixture {
 protected:
  void SetUp() override {
    AppWindowFixture::SetUp();
    if (HasFatalFailure()) return;
    open_window();
  }

  platform::log::Capture log;  // from before the start-up
};

// The name, bid and ask of the first five venue cards (the exchanges).
constexpr std::string_view EXCHANGE_PRICES = R"(JSON.stringify([...document.querySelectorAll('.venue')].slice(0, 5).map(
    c => [c.querySelector('h2')?.textContent, c.querySelector('.px.bid')?.textContent,
          c.querySelector('.px.ask')?.textContent])))";

}  // namespace

TEST_F(AppWindowTest, ShowsTheFakesPricesFollowsClicksAndAnAddOpensItsWindowsAndSwitchesTabs) {
  ASSERT_TRUE(wait_for("document.querySelector('header.top h1')?.textContent ?? null", "\"SOL / USDT\""));

  // The five exchanges' quotes as the fakes send them (MEXC cheap, OKX rich).
  const auto prices_shown = [&] {
    return wait_for(EXCHANGE_PRICES,
                    R"("[[\"Binance\",\"149.990\",\"150.010\"],[\"Bybit\",\"149.980\",\"150.020\"],)"
                    R"([\"MEXC\",\"149.700\",\"149.720\"],[\"Gate\",\"149.970\",\"150.030\"],)"
                    R"([\"OKX\",\"150.300\",\"150.320\"]]")",
                    20s);
  };
  ASSERT_TRUE(prices_shown());
  ASSERT_TRUE(wait_for("document.querySelectorAll('.venue .dot.ok').length >= 5", "true"));

  // The aggregator line comes before anything the market-data thread logs.
  const auto records = log.records();
  const auto first_market = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.target.starts_with("tolvane_core");
  });
  const auto aggregator = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.target == "tolvane" && r.message.starts_with("Jupiter: ");
  });
  ASSERT_NE(aggregator, records.end());
  EXPECT_EQ(aggregator->message, "Jupiter: keyless \u00b7 30 req/min, price poll every 6s");
  EXPECT_LT(aggregator - records.begin(), first_market - records.begin());
  EXPECT_EQ(js("document.querySelector('.route .route-name')?.textContent ?? null"),
            "\"Buy MEXC \u2192 sell OKX\"");

  // Add a symbol through the form, the way typing and Enter would.
  js(R"(const f = document.querySelector('form.add input');
        f.focus();
        f.value = 'wif';
        f.dispatchEvent(new InputEvent('input', {bubbles: true, data: 'wif', inputType: 'insertText'}));)");
  ASSERT_TRUE(wait_for("document.querySelector('form.add input').value", "\"wif\""));
  js("document.querySelector('form.add button').click()");
  ASSERT_TRUE(wait_for("[...document.querySelectorAll('.watchlist .item strong')].map(s => s.textContent).join(',')",
                       "\"SOL,WIF\""));
  EXPECT_EQ(js("document.querySelector('form.add input').value"), "\"\"");
  EXPECT_EQ(js("location.href"), "\"tolvane://app/\"") << "the form's submit does not navigate";

  // A click on a row selects it.
  js("document.querySelectorAll('.watchlist .item')[1].click()");
  ASSERT_TRUE(wait_for("document.querySelector('header.top h1').textContent", "\"WIF / USDT\""));
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-tab').textContent", "\"WIF\""));
  js("document.querySelectorAll('.watchlist .item')[0].click()");
  ASSERT_TRUE(wait_for("document.querySelector('header.top h1').textContent", "\"SOL / USDT\""));
  ASSERT_TRUE(prices_shown());
  window->pump_until([] { return false; }, 1s);  // the lag and routes settle for the picture
  screenshot("window_market.png");

  // The header's buttons open the assistant window and the settings window;
  // each closes with its "×".
  js("[...document.querySelectorAll('.omnera-header button')].find(b => b.textContent === 'MCP').click()");
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-vell-window')?.textContent.includes("
                       "'Ask Claude about the market') ?? null",
                       "true"));
  js("document.querySelector('.omnera-vell-close').click()");
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-vell-window')", "null"));
  js("document.querySelector('.omnera-header .omnera-icon').click()");
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-set-window') !== null", "true"));
  js("document.querySelector('.omnera-set-close').click()");
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-set-window')", "null"));

  // The second tab.
  js("document.querySelectorAll('.omnera-tab')[1].click()");
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-tab.omnera-on').textContent.startsWith('New listings')", "true"));
  ASSERT_TRUE(wait_for("document.querySelector('main.app h1')?.textContent ?? null", "\"New listings\""));
  // The fakes' one recent listing that Binance spot lacks.
  ASSERT_TRUE(wait_for("[...document.querySelectorAll('.listings tbody tr strong')].map(s => s.textContent).join(',')",
                       "\"NEW\""));
  EXPECT_EQ(js("document.querySelector('.venues')"), "null");
  EXPECT_EQ(js("document.querySelectorAll('.watchlist .item').length"), "2") << "the sidebar stays";
  window->pump_until([] { return false; }, 500ms);
  screenshot("window_listings.png");
}

TEST_F(AppWindowTest, TheSolViewMakesAWalletReadsItsBalancesAndDryRunsBothSidesAgainstTheFakes) {
  ASSERT_TRUE(wait_for("document.querySelector('header.top h1')?.textContent ?? null", "\"SOL / USDT\""));
  ASSERT_TRUE(wait_for("document.querySelector('.trade .wallet-row button')?.textContent ?? null",
                       "\"Create hot wallet\""));
  js("document.querySelector('.trade .wallet-row button').click()");
  // The fakes' node holds 2.5 SOL and 500 USDT for any wallet.
  ASSERT_TRUE(wait_for("[...document.querySelectorAll('.trade .wallet-row .num')].map(s => s.textContent).join(',')",
                       "\"2.5000 SOL,500.00 USDT\""));
  EXPECT_EQ(js("document.querySelectorAll('.trade p.error').length"), "0") << "no balance read failed";

  // The rows as the table shows them, newest first, from the side to the status.
  constexpr std::string_view TRADE_ROWS = R"(JSON.stringify([...document.querySelectorAll('.trades tbody tr')].map(
      tr => [...tr.cells].slice(1, 9).map(td => td.textContent))))";
  js("document.querySelector('.trade .btn.buy').click()");
  ASSERT_TRUE(wait_for(TRADE_ROWS, R"("[[\"Buy SOL\",\"0.1\",\"dry\",\"150.050\",\"–\",\"–\",\"–\",\"would succeed\"]]")",
                       20s));
  // A sale is quoted at the aggregator's bid.
  js("document.querySelector('.trade .btn.sell').click()");
  ASSERT_TRUE(wait_for(TRADE_ROWS,
                       R"("[[\"Sell SOL\",\"0.1\",\"dry\",\"149.950\",\"–\",\"–\",\"–\",\"would succeed\"],)"
                       R"([\"Buy SOL\",\"0.1\",\"dry\",\"150.050\",\"–\",\"–\",\"–\",\"would succeed\"]]")",
                       20s));
}

namespace {

// The trade panel's own steps in the real window, with an aggregator key set:
// what it shows of the endpoints, the live confirmation, a typed size, and
// that no secret reaches the page or the log.
class TradePanelWindowTest : public AppWindowTest {
 protected:
  void SetUp() override {
    setenv("JUPITER_API_KEY", API_KEY, 1);
    AppWindowTest::SetUp();
  }
  void TearDown() override {
    AppWindowTest::TearDown();
    unsetenv("JUPITER_API_KEY");
  }

  // The key file's secret, in the texts it could leak as: Base58 of the
  // whole keypair and of the seed, and the seed in hex.
  std::vector<std::string> secret_texts() {
    const auto path = home / "data" / "Pellinor" / "hot-wallet.json";
    std::ifstream file(path);
    const auto numbers = nlohmann::json::parse(file, nullptr, false);
    EXPECT_TRUE(numbers.is_array() && numbers.size() == 64) << path;
    if (!numbers.is_array() || numbers.size() != 64) return {};
    std::vector<std::uint8_t> bytes;
    for (const auto& n : numbers) bytes.push_back(n.get<std::uint8_t>());
    const std::span<const std::uint8_t> seed(bytes.data(), 32);
    return {platform::crypto::base58_encode(bytes), platform::crypto::base58_encode(seed),
            platform::crypto::hex_encode(seed)};
  }

  static constexpr const char* API_KEY = "jup-secret-0d7c3e";

  std::string text_of(std::string_view selector) {
    return js("document.querySelector('" + std::string(selector) + "')?.textContent ?? null");
  }
  // The trade panel's button with exactly this text.
  void click_button(std::string_view label) {
    js("[...document.querySelectorAll('.card.trade button')].find(b => b.textContent === '" + std::string(label) +
       "').click()");
  }
};

}  // namespace

TEST_F(TradePanelWindowTest, ShowsTheEndpointsTakesTheLiveConfirmationAndKeepsSecretsOffThePage) {
  platform::log::Capture log;
  ASSERT_TRUE(wait_for("document.querySelector('.card.trade .wallet-row span')?.textContent.startsWith('No hot wallet at ') ?? null",
                       "true"));
  EXPECT_EQ(js("document.querySelector('.card.trade button.sell').disabled"), "true");
  EXPECT_EQ(text_of(".card.trade .badge"), "\"DRY RUN\"");
  // The node's address is http://127.0.0.1:PORT/rpc: the host and port alone show.
  const std::string rpc_url = fakes.info["rpc_url"].get<std::string>();
  const std::string host = rpc_url.substr(7, rpc_url.find('/', 7) - 7);
  EXPECT_EQ(js("document.querySelectorAll('.card.trade p.muted.small')[1].textContent.startsWith("
               "'Jupiter API key \u00b7 60 req/min \u00b7 RPC " + host + " \u00b7 settings ')"),
            "true");

  click_button("Create hot wallet");
  ASSERT_TRUE(wait_for("(document.querySelector('.card.trade .pubkey')?.textContent.length ?? 0) >= 43", "true"));

  // Live mode takes the confirmation, then the actor's word.
  click_button("Enable live trading\u2026");
  ASSERT_TRUE(wait_for("document.querySelector('.card.trade .trade-controls span.error')?.textContent ?? null",
                       "\"Real funds will be swapped.\""));
  click_button("Confirm live");
  ASSERT_TRUE(wait_for("document.querySelector('.card.trade').className", "\"card trade live\""));
  EXPECT_EQ(text_of(".card.trade .badge"), "\"LIVE\"");
  js("document.querySelector('.card.trade').scrollIntoView()");
  window->pump_until([] { return false; }, 300ms);
  screenshot("window_trade_live.png");
  click_button("Back to dry run");
  ASSERT_TRUE(wait_for("document.querySelector('.card.trade').className", "\"card trade\""));

  // A size typed into the field is the one traded.
  js(R"(const f = document.querySelector('.card.trade .size input');
        f.focus();
        f.value = '0.25';
        f.dispatchEvent(new InputEvent('input', {bubbles: true, data: '0.25', inputType: 'insertText'}));)");
  js("document.querySelector('.card.trade button.sell').click()");
  ASSERT_TRUE(wait_for("[...document.querySelectorAll('.trades tbody td')].slice(1, 4).map(c => c.textContent).join(',')",
                       "\"Sell SOL,0.25,dry\""));
  ASSERT_TRUE(wait_for("document.querySelector('.trades td.status').textContent", "\"would succeed\"", 20s));
  EXPECT_EQ(js("document.querySelector('.trades tbody a')"), "null") << "a dry run has no signature";
  js("document.querySelector('.card.trade').scrollIntoView()");
  window->pump_until([] { return false; }, 300ms);
  screenshot("window_trade.png");

  // Neither the wallet's secret nor the API key reaches the page or the log.
  std::vector<std::string> secrets = secret_texts();
  ASSERT_FALSE(secrets.empty());
  secrets.push_back(API_KEY);
  const std::string page = js("document.documentElement.outerHTML");
  for (const std::string& secret : secrets) {
    EXPECT_EQ(page.find(secret), std::string::npos) << "the page shows a secret";
    for (const auto& record : log.records())
      EXPECT_EQ(record.message.find(secret), std::string::npos) << "logged: " << record.target;
  }
}

// ---- what the page holds survives a child coming or going --------------------

TEST_F(AppWindowTest, TypedTextAndTheTradeSizeSurviveTheSettingsWindowAndPerPairStaysOpen) {
  ASSERT_TRUE(wait_for("document.querySelector('.card.trade .size input') !== null", "true", 20s));
  js(R"(for (const [sel, v] of [['form.add input', 'ju'], ['.card.trade .size input', '0.3']]) {
          const f = document.querySelector(sel);
          f.__kept = true;
          f.value = v;
          f.dispatchEvent(new InputEvent('input', {bubbles: true, data: v, inputType: 'insertText'}));
        })");
  constexpr std::string_view FIELDS =
      "[...['form.add input', '.card.trade .size input']].map(s => document.querySelector(s))"
      ".map(f => (f.__kept ? 'kept ' : 'new ') + f.value).join(',')";
  ASSERT_TRUE(wait_for(FIELDS, "\"kept ju,kept 0.3\""));
  for (int round = 0; round < 2; ++round) {
    js("document.querySelector('.omnera-header .omnera-icon').click()");
    ASSERT_TRUE(wait_for("document.querySelector('.omnera-set-window') !== null", "true"));
    EXPECT_EQ(js(FIELDS), "\"kept ju,kept 0.3\"") << "with the settings open";
    js("document.querySelector('.omnera-set-close').click()");
    ASSERT_TRUE(wait_for("document.querySelector('.omnera-set-window')", "null"));
    EXPECT_EQ(js(FIELDS), "\"kept ju,kept 0.3\"") << "with the settings closed again";
  }

  // "Per pair", opened while the panel still waits for its lags, stays open
  // (the same node) once they come. One move gives every pair its first
  // sample and no lag (that takes five); the moves go on once it is open.
  fakes.send("step");
  ASSERT_TRUE(wait_for("document.querySelector('.card.lag details') !== null", "true", 30s));
  js(R"(const d = document.querySelector('.card.lag details');
        d.__kept = true;
        d.querySelector('summary').click();)");
  ASSERT_TRUE(wait_for("document.querySelector('.card.lag details').open", "true"));
  ASSERT_EQ(js("document.querySelector('.lag-headline')"), "null") << "the lags came before Per pair was open";
  fakes.send("move");
  ASSERT_TRUE(wait_for("document.querySelector('.lag-headline') !== null", "true", 30s));
  EXPECT_EQ(js("(d => !!d.__kept && d.open)(document.querySelector('.card.lag details'))"), "true");
  js("document.querySelector('.card.lag').scrollIntoView()");
  window->pump_until([] { return false; }, 300ms);
  screenshot("window_lag_pairs.png");
}
