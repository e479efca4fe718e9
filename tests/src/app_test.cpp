// The root component without a window: the copy from the three channels into
// the cells, tick by tick and as a running task, and what App shows for the
// states of the snapshots and the tab.
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rt/channel.hpp"
#include "platform/rt/watch.hpp"
#include "platform/ui/headless.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/ui/task.hpp"
#include "src/app.hpp"

namespace ui = platform::ui;
namespace rt = platform::rt;
namespace model = tolvane_core::model;
namespace scanner = tolvane_core::scanner;
using namespace std::chrono_literals;

namespace {

// `selected` is not checked against `symbols`, so a test can select an asset that has no row.
model::MarketSnapshot followed(std::vector<std::string> symbols, std::optional<std::string> selected) {
  model::MarketSnapshot s;
  for (auto& symbol : symbols) s.assets.push_back(model::AssetSummary{.symbol = std::move(symbol)});
  s.selected = std::move(selected);
  return s;
}

// The first `new_rows` rows carry the new mark: scan_with(20, 12) marks T0 to T11 and leaves T12
// to T19 unmarked.
scanner::ScanSnapshot scan_with(int rows, int new_rows) {
  scanner::ScanSnapshot s;
  for (int i = 0; i < rows; ++i)
    s.rows.push_back(scanner::NewListing{.symbol = "T" + std::to_string(i), .new_since_start = i < new_rows});
  return s;
}

// Both ends of the three channels and the cells they are copied into.
struct Mirror {
  // In each pair `first` is the sending end and `second` the receiving end.
  std::pair<rt::WatchSender<model::MarketSnapshot>, tolvane::SnapshotRx> snapshot =
      rt::watch_channel(model::MarketSnapshot{});
  std::pair<rt::WatchSender<tolvane::trade::TradeState>, tolvane::TradeStateRx> trade =
      rt::watch_channel(tolvane::trade::TradeState{});
  std::pair<rt::WatchSender<scanner::ScanSnapshot>, tolvane::ScanRx> scan = rt::watch_channel(scanner::ScanSnapshot{});
  // Starts from the same empty values as the channels, so a first tick with nothing published
  // finds no difference to write.
  tolvane::MirrorCells cells{ui::Signal(model::MarketSnapshot{}), ui::Signal(tolvane::trade::TradeState{}),
                             ui::Signal(scanner::ScanSnapshot{})};

  // Hands out copies. A test keeps one set for all its ticks, because what a receiver has already
  // seen decides whether a scan is written.
  tolvane::MirrorReceivers receivers() { return {snapshot.second, trade.second, scan.second}; }
};

}  // namespace

TEST(SyncTickTest, WritesOnlyWhatChangedAndEveryScanPublicationOnce) {
  Mirror m;
  auto from = m.receivers();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  model::MarketSnapshot with_nan = followed({"SOL"}, "SOL");
  // A NaN is unequal to itself, so a snapshot holding one never compares equal to its own copy in
  // the cell.
  with_nan.assets[0].price_usd = nan;

  struct Step {
    const char* what;
    std::function<void()> publish;
    // Fields left out stay false, so {} stands for a tick that writes nothing.
    tolvane::SyncWrites expected;
  };
  // The steps share the receivers and the cells, so each starts from what the one before left
  // behind and their order is part of the test.
  const std::vector<Step> steps = {
      {"the channels' first values equal the empty cells", [] {}, {}},
      {"a new snapshot is written", [&] { ASSERT_TRUE(m.snapshot.first.send(followed({"SOL"}, "SOL"))); },
       {.snapshot = true}},
      {"nothing new: nothing written", [] {}, {}},
      {"an equal snapshot sent again: no write", [&] { ASSERT_TRUE(m.snapshot.first.send(followed({"SOL"}, "SOL"))); },
       {}},
      {"a snapshot holding a NaN", [&] { ASSERT_TRUE(m.snapshot.first.send(with_nan)); }, {.snapshot = true}},
      {"the same NaN snapshot, unsent, is written again", [] {}, {.snapshot = true}},
      {"and again", [] {}, {.snapshot = true}},
      {"three scan publications in one tick: one write",
       [&] {
         // Replaces the NaN snapshot, which would otherwise be written on each later tick too.
         // This is why the step expects a snapshot write next to the scan write.
         ASSERT_TRUE(m.snapshot.first.send(followed({"SOL"}, "SOL")));
         for (int i = 1; i <= 3; ++i) ASSERT_TRUE(m.scan.first.send(scan_with(i, 0)));
       },
       {.snapshot = true, .scan = true}},
      {"no publication: no scan write", [] {}, {}},
      {"a publication equal to what is shown is still written",
       [&] { ASSERT_TRUE(m.scan.first.send(scan_with(3, 0))); }, {.scan = true}},
  };
  for (const auto& step : steps) {
    // A failed ASSERT in `publish` returns from that lambda alone; the loop still ticks and
    // compares.
    step.publish();
    EXPECT_EQ(tolvane::sync_tick(from, m.cells), step.expected) << step.what;
  }
  // The copy takes the newest value, not a queue: of the scans with 1, 2 and 3 rows sent in one
  // tick, the last is the one to keep. The final step publishes 3 rows again.
  EXPECT_EQ(m.cells.scan.peek().rows.size(), 3u) << "the latest of the three publications";
  EXPECT_EQ(m.cells.snapshot.peek(), followed({"SOL"}, "SOL"));
}

TEST(SyncTickTest, ClosedChannelsLeaveTheCellsWithTheirLastValues) {
  Mirror m;
  auto from = m.receivers();
  ASSERT_TRUE(m.snapshot.first.send(followed({"SOL", "BTC"}, "BTC")));
  ASSERT_TRUE(m.scan.first.send(scan_with(2, 1)));
  { auto ended = std::move(m.snapshot.first); }
  { auto ended = std::move(m.scan.first); }
  // Both channels close with an unread value inside, and the two are treated differently. The
  // snapshot is compared by value with its cell, so the last one is still copied. The scan is
  // copied on news of a publication, and from the closed channel none is taken.
  EXPECT_EQ(tolvane::sync_tick(from, m.cells), (tolvane::SyncWrites{.snapshot = true}))
      << "the last market value still reads; the closed scan channel is left alone";
  // The snapshot's cell now equals the channel's last value, so a closed channel causes no
  // repeated writes.
  EXPECT_EQ(tolvane::sync_tick(from, m.cells), tolvane::SyncWrites{});
  EXPECT_EQ(m.cells.snapshot.peek().selected, "BTC");
  // The two rows sent before the close never arrive, so the cell keeps its empty start value.
  EXPECT_TRUE(m.cells.scan.peek().rows.empty());
}

namespace {

// Lent to SyncProbe by the running test. They point at its locals, so they must be set before the
// mount and stay valid until the task has ended.
tolvane::MirrorCells* g_cells = nullptr;
tolvane::MirrorReceivers* g_from = nullptr;
int g_probe_renders = 0;

// Runs the copy task and renders from the snapshot cell.
ui::Element SyncProbe() {
  // The lambda is no coroutine itself; it returns the task made by ui_sync_task, with 20 ms
  // between ticks.
  ui::use_task([] { return tolvane::ui_sync_task(*g_from, *g_cells, 20ms); });
  ++g_probe_renders;
  const auto& s = g_cells->snapshot.get();
  return ui::el("p").text(s.selected.value_or("none"));
}

}  // namespace

TEST(UiSyncTaskTest, TicksAtOnceThenWritesOnlyChangedSnapshots) {
  Mirror m;
  auto from = m.receivers();
  g_cells = &m.cells;
  g_from = &from;
  g_probe_renders = 0;
  // Sent before the mount, so the first tick already has a value that differs from the cell.
  ASSERT_TRUE(m.snapshot.first.send(followed({"SOL"}, "SOL")));

  ui::HeadlessHost host;
  host.mount(ui::component(SyncProbe));
  host.poll();
  EXPECT_EQ(host.text(host.find("p")), "SOL") << "the first tick comes at once";
  // Later counts are compared with this one, so the test does not depend on how many renders the
  // mount and the first tick take.
  const int after_first = g_probe_renders;

  // Equal snapshots every few milliseconds for several ticks: no re-render.
  for (int i = 0; i < 10; ++i) {
    // Ten sends 10 ms apart last about 100 ms, enough for several 20 ms ticks. Each send is a new
    // publication, so the unchanged count shows that equality decides and not the fact of being
    // sent.
    ASSERT_TRUE(m.snapshot.first.send(followed({"SOL"}, "SOL")));
    host.run_for(10ms);
  }
  EXPECT_EQ(g_probe_renders, after_first);

  ASSERT_TRUE(m.snapshot.first.send(followed({"SOL", "BTC"}, "BTC")));
  ASSERT_TRUE(host.run_until([&] { return host.text(host.find("p")) == "BTC"; }, 1s));
  // Exactly one more: the ticks that pass while the test waits must not render again.
  EXPECT_EQ(g_probe_renders, after_first + 1);
  host.unmount();
}

// ---- App -----------------------------------------------------------------------

namespace {

// Runs App in a headless host with the test holding the far ends of its channels: it publishes
// state through the senders and reads the commands App sends. `host` is declared after the
// channels and is therefore destroyed before them.
struct AppHarness {
  Mirror m;
  rt::Sender<tolvane::trade::TradeCmd> trade_cmd_tx;
  rt::Receiver<tolvane::trade::TradeCmd> trade_cmd_rx;
  tolvane::components::MarketCmdTx market_cmd_tx;
  rt::Receiver<tolvane_core::market::MarketCmd> market_cmd_rx;
  ui::HeadlessHost host;

  AppHarness() {
    std::tie(trade_cmd_tx, trade_cmd_rx) = rt::channel<tolvane::trade::TradeCmd>(16);
    std::tie(market_cmd_tx, market_cmd_rx) = rt::channel<tolvane_core::market::MarketCmd>(16);
  }

  // Publishes first and mounts on the first call only, so later calls update the same App and keep
  // its local state. A call without `scan` publishes an empty scan, which replaces one shown
  // earlier.
  void show(model::MarketSnapshot snapshot, scanner::ScanSnapshot scan = {}) {
    ASSERT_TRUE(m.snapshot.first.send(std::move(snapshot)));
    ASSERT_TRUE(m.scan.first.send(std::move(scan)));
    if (!mounted) {
      ui::Contexts contexts;
      // App gets the receivers and the command senders but not m.cells; the copying is then left
      // to App, and the wait below gives it time.
      contexts.add(m.snapshot.second)
          .add(m.trade.second)
          .add(m.scan.second)
          .add(trade_cmd_tx)
          .add(market_cmd_tx);
      host.mount(ui::component(tolvane::App), std::move(contexts));
      mounted = true;
    }
    host.run_for(120ms);  // one tick of the copy at least
  }

  // The SOL view, with the trade panel showing `trade`.
  void show_sol(const tolvane::trade::TradeState& trade) {
    // Sent before show(), whose wait then covers the trade state as well as the snapshot.
    ASSERT_TRUE(m.trade.first.send(trade));
    show(followed({"SOL"}, "SOL"));
  }

  // A missing element gives a marker naming the selector, so a failed comparison says what was not
  // found. Node 0 means no match.
  std::string text(std::string_view selector) {
    const auto node = host.find(selector);
    return node ? host.text(node) : "<missing " + std::string(selector) + ">";
  }
  std::vector<std::string> texts(std::string_view selector) {
    std::vector<std::string> out;
    for (auto node : host.find_all(selector)) out.push_back(host.text(node));
    return out;
  }

  bool mounted = false;
};

}  // namespace

TEST(AppTest, NothingFollowedShowsTheMarketTabAndTheEmptyCard) {
  AppHarness app;
  app.show(model::MarketSnapshot{});
  EXPECT_EQ(app.texts(".omnera-tabs button"), (std::vector<std::string>{"Market", "New listings"}));
  // find() gives the first match, so this is the Market button; the class omnera-on marks the open
  // tab.
  EXPECT_EQ(app.host.attr(app.host.find(".omnera-tabs button"), "class"), "omnera-tab omnera-on");
  EXPECT_EQ(app.text(".card.empty h2"), "Nothing followed");
  EXPECT_EQ(app.text(".card.empty p.muted"), "Add a crypto on the left, e.g. BTC, ETH or JUP.");
  EXPECT_NE(app.host.find(".layout .watchlist"), 0u) << "the sidebar is still there";
  EXPECT_NE(app.host.find(".layout main.app"), 0u);
}

TEST(AppTest, TheHeadingNamesTheAssetAndItsAggregatorToken) {
  struct Case {
    const char* what;
    std::optional<tolvane_core::market::JupToken> token;
    std::string line;
  };
  // The ellipsis follows the mint in both token cases: EKpQGS… for the long one and Ab1… for the
  // short one, although nothing was cut from it.
  const std::vector<Case> cases = {
      {"no token", std::nullopt, "Jupiter: no Solana token"},
      {"a token: its name and the mint's first six characters",
       tolvane_core::market::JupToken{"EKpQGSJtjMFqKZ9KQanSqYXRcF8fBopzLHYxdM65zcjm", 6, "dogwifhat"},
       "Jupiter: dogwifhat (EKpQGS\u2026)"},
      {"a mint shorter than six characters is shown whole", tolvane_core::market::JupToken{"Ab1", 6, "tiny"},
       "Jupiter: tiny (Ab1\u2026)"},
  };
  for (const auto& c : cases) {
    AppHarness app;
    auto snapshot = followed({"SOL", "WIF"}, "WIF");
    // Index 1 is WIF, the selected asset. The heading must take the token from the selected row
    // and not from the first.
    snapshot.assets[1].jupiter = c.token;
    app.show(snapshot);
    EXPECT_EQ(app.text("header.top h1"), "WIF / USDT") << c.what;
    EXPECT_EQ(app.texts("header.top span.muted"),
              (std::vector<std::string>{
                  "5 exchanges + Jupiter on-chain \u00b7 net edges pay the taker fee on both legs", c.line}))
        << c.what;
    EXPECT_EQ(app.texts(".omnera-tabs button")[0], "WIF") << "the first tab reads the selected symbol";
  }
}

TEST(AppTest, ASelectedSymbolMissingFromTheRowsHasNoAggregatorLine) {
  AppHarness app;
  app.show(followed({"SOL"}, "GONE"));
  // The previous test finds two spans in the header, the line on fees and the one on the token.
  // Without a row for the symbol just the first is left.
  EXPECT_EQ(app.host.find_all("header.top span").size(), 1u);
}

TEST(AppTest, TheMarketViewHoldsItsSectionsInOrder) {
  AppHarness app;
  app.show(followed({"SOL"}, "SOL"));
  EXPECT_NE(app.host.find("main.app section.venues"), 0u);
  EXPECT_NE(app.host.find("main.app section.middle"), 0u);
  EXPECT_NE(app.host.find("main.app .card.events"), 0u);
  EXPECT_EQ(app.text("main.app .card.events h3"), "Events");
  const std::string html = app.host.html();
  // An absent class gives npos, the largest value, which would pass on the right of a less-than.
  // The find() checks above make sure that venues, middle and events are there.
  EXPECT_LT(html.find("class=\"top\""), html.find("class=\"venues\""));
  EXPECT_LT(html.find("class=\"venues\""), html.find("class=\"middle\""));
  EXPECT_LT(html.find("class=\"middle\""), html.find("card events"));
}

TEST(AppTest, SymbolsOtherThanSolShowTheTradingNote) {
  // The match is exact: SOLX begins with SOL and sol differs in case, and both still get the note.
  for (const char* symbol : {"BTC", "SOLX", "sol"}) {
    AppHarness app;
    app.show(followed({symbol}, symbol));
    EXPECT_EQ(app.text(".card.muted.small"), "On-chain trading covers SOL/USDT only for now.") << symbol;
  }
}

TEST(AppTest, SolShowsTheTradePanelOfTheMirroredStateAndSendsItsCommands) {
  AppHarness app;
  tolvane::trade::TradeState state;
  state.wallet = tolvane::trade::WalletStatus::missing("/data/hot-wallet.json");
  app.show_sol(state);
  EXPECT_EQ(app.text(".card.trade .wallet-row span.muted"), "No hot wallet at /data/hot-wallet.json");
  EXPECT_EQ(app.host.find(".card.muted.small"), 0u) << "no trading note for SOL";
  app.host.click(".card.trade .wallet-row button");
  // Read straight after the click with no poll between, so the button's handler has to send the
  // command itself.
  auto sent = app.trade_cmd_rx.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(std::holds_alternative<tolvane::trade::CreateWallet>(*sent));
}

TEST(AppTest, TheListingsTabCountsTokensNewSinceStart) {
  struct Case {
    int rows;
    int new_rows;
    std::optional<std::string> badge;
  };
  // Five rows with none new show that rows alone give no badge, and 20 rows with 12 new that the
  // badge counts the new ones and not the total.
  for (const auto& c : std::vector<Case>{{0, 0, std::nullopt}, {5, 0, std::nullopt}, {20, 12, "12"}}) {
    AppHarness app;
    app.show(followed({"SOL"}, "SOL"), scan_with(c.rows, c.new_rows));
    const auto badge = app.host.find(".omnera-tabs .tab-count");
    if (!c.badge) {
      EXPECT_EQ(badge, 0u) << c.rows << " rows, " << c.new_rows << " new";
      EXPECT_EQ(app.texts(".omnera-tabs button")[1], "New listings");
      continue;
    }
    ASSERT_NE(badge, 0u);
    EXPECT_EQ(app.host.text(badge), *c.badge);
    EXPECT_EQ(app.host.attr(badge, "title"), "Tokens that appeared since the app started");
  }
}

TEST(AppTest, TheTabButtonsSwitchTheMainAreaAndKeepTheSidebar) {
  AppHarness app;
  app.show(followed({"SOL"}, "SOL"));
  // Index 1 is the listings tab. The buttons are looked up again after the poll, so the checks
  // read the tree as rendered after the switch.
  app.host.click(app.host.find_all(".omnera-tabs button")[1]);
  app.host.poll();
  EXPECT_EQ(app.host.attr(app.host.find_all(".omnera-tabs button")[1], "class"), "omnera-tab omnera-on");
  EXPECT_EQ(app.host.attr(app.host.find_all(".omnera-tabs button")[0], "class"), "omnera-tab");
  EXPECT_EQ(app.host.find("section.venues"), 0u);
  EXPECT_NE(app.host.find(".layout .watchlist"), 0u);

  app.host.click(app.host.find_all(".omnera-tabs button")[0]);
  app.host.poll();
  EXPECT_NE(app.host.find("section.venues"), 0u);
}

TEST(AppTest, OpeningAndClosingTheSettingsKeepsWhatWasTypedInTheSidebarAndTheTradePanel) {
  AppHarness app;
  tolvane::trade::TradeState state;
  state.wallet = tolvane::trade::WalletStatus::loaded("7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU");
  app.show_sol(state);
  // The ids are kept to compare later: an equal id means the same element stayed in place, where a
  // remount would bring a new one without the typed text.
  const ui::NodeId add = app.host.find(".watchlist form input");
  const ui::NodeId size = app.host.find(".card.trade .size input");
  const ui::NodeId layout = app.host.find(".layout");
  ASSERT_TRUE(add && size && layout);
  app.host.input(add, "ju");
  app.host.input(size, "0.3");
  // A second round shows that the settings can be opened again after closing and that the fields
  // survive that too.
  for (int round = 0; round < 2; ++round) {
    app.host.click("button.omnera-icon[aria-label=Settings]");
    ASSERT_TRUE(app.host.find(".omnera-set-window")) << round;
    EXPECT_EQ(app.host.find(".layout"), layout) << "the layout is not mounted anew";
    app.host.click(".omnera-set-close");
    ASSERT_FALSE(app.host.find(".omnera-set-window")) << round;
    EXPECT_EQ(app.host.find(".layout"), layout);
    EXPECT_EQ(app.host.find(".watchlist form input"), add);
    EXPECT_EQ(app.host.value(add), "ju");
    EXPECT_EQ(app.host.find(".card.trade .size input"), size);
    EXPECT_EQ(app.host.value(size), "0.3");
  }
  // The panel's own copy of the size was kept too: a trade asks for 0.3.
  app.host.click(".card.trade button.buy");
  auto sent = app.trade_cmd_rx.try_recv();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(std::holds_alternative<tolvane::trade::Trade>(*sent));
  EXPECT_EQ(std::get<tolvane::trade::Trade>(*sent).size_sol, 0.3);
}

TEST(AppTest, TheSolViewHoldsTheTradePanelWithTheMirroredTradeState) {
  AppHarness app;
  tolvane::trade::TradeState state;
  state.wallet = tolvane::trade::WalletStatus::loaded("7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU");
  state.sol_balance = 2.5;
  ASSERT_TRUE(app.m.trade.first.send(state));
  app.show(followed({"SOL", "BTC"}, "SOL"));
  EXPECT_EQ(app.text(".card.trade .pubkey"), "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU");
  // A balance of 2.5 is shown with four decimals.
  EXPECT_EQ(app.text(".card.trade .wallet-row .num"), "2.5000 SOL");
  const std::string html = app.host.html();
  EXPECT_LT(html.find("class=\"middle\""), html.find("card trade"));
  EXPECT_LT(html.find("card trade"), html.find("card events"));

  // A new publication reaches the panel; its buttons reach the trade actor.
  state.busy = true;
  // Looks the button up on each call and gives its disabled attribute, which is empty while the
  // button can be used.
  const auto buy_disabled = [&] { return app.host.attr(app.host.find(".card.trade button.buy"), "disabled"); };
  ASSERT_TRUE(app.m.trade.first.send(state));
  EXPECT_TRUE(app.host.run_until([&] { return bool(buy_disabled()); }, 10s));
  state.busy = false;
  ASSERT_TRUE(app.m.trade.first.send(state));
  // Waited for before the click below, because the button has to be enabled again for the trade to
  // be sent.
  ASSERT_TRUE(app.host.run_until([&] { return !buy_disabled(); }, 10s));
  app.host.input(".card.trade .size input", "0.3");
  app.host.click(".card.trade button.buy");
  const auto command = app.trade_cmd_rx.try_recv();
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, (tolvane::trade::TradeCmd{tolvane::trade::Trade{tolvane::trade::TradeSide::Buy, 0.3}}));

  // Another asset unmounts the panel; SOL again places a fresh one.
  app.show(followed({"SOL", "BTC"}, "BTC"));
  EXPECT_EQ(app.host.find(".card.trade"), 0u);
  app.show(followed({"SOL", "BTC"}, "SOL"));
  // The 0.3 typed earlier is gone and the field shows its starting value, so the size lives in the
  // panel and ends with it. Opening the settings, in contrast, leaves the panel mounted.
  EXPECT_EQ(app.host.value(app.host.find(".card.trade .size input")), "0.1");
}

// The window's copy tick, driven by hand into App's cells: a tick that brings
// nothing new for the screen sends the page no batch and wakes it with no
// script; one that changes a shown text sends exactly that change.
TEST(AppTest, ATickThatChangesNothingShownSendsThePageNothing) {
  Mirror m;
  auto from = m.receivers();
  auto [trade_cmd_tx, trade_cmd_rx] = rt::channel<tolvane::trade::TradeCmd>(16);
  auto [market_cmd_tx, market_cmd_rx] = rt::channel<tolvane_core::market::MarketCmd>(16);
  model::MarketSnapshot shown = followed({"SOL", "BTC"}, "BTC");
  shown.detail.venues[0].bid = 149.99;
  shown.detail.venues[0].ask = 150.01;
  shown.detail.venues[0].age_ms = 40;
  ASSERT_TRUE(m.snapshot.first.send(shown));

  ui::HeadlessHost host;
  ui::Contexts contexts;
  // With m.cells among the contexts App shows these cells, so the ticks made by hand below decide
  // when the page can change.
  contexts.add(m.snapshot.second).add(m.trade.second).add(m.scan.second).add(trade_cmd_tx).add(market_cmd_tx).add(m.cells);
  host.mount(ui::component(tolvane::App), std::move(contexts));
  ASSERT_EQ(tolvane::sync_tick(from, m.cells), (tolvane::SyncWrites{.snapshot = true}));
  host.poll();
  // The bid of 149.99 is shown with three decimals.
  ASSERT_NE(host.html().find("149.990"), std::string::npos) << "the first tick shows the quote";

  model::MarketSnapshot older = shown;
  older.detail.venues[0].age_ms = 140;
  // Copied from `older`, not from `shown`: when it is published after `older`, the failure count
  // is the one difference.
  model::MarketSnapshot unseen = older;
  ++unseen.save_failures;  // counted for the assistant's tools, not shown
  struct Step {
    const char* what;
    std::function<void()> publish;
    bool batch;
  };
  // The order counts: the last two entries expect no batch because the older age has already been
  // rendered by the step before them.
  const std::vector<Step> steps = {
      {"nothing published", [] {}, false},
      {"an equal snapshot published again", [&] { ASSERT_TRUE(m.snapshot.first.send(shown)); }, false},
      {"a scan publication equal to the shown one", [&] { ASSERT_TRUE(m.scan.first.send(scanner::ScanSnapshot{})); },
       false},
      {"the quote's age moved on", [&] { ASSERT_TRUE(m.snapshot.first.send(older)); }, true},
      {"a change nothing on screen shows", [&] { ASSERT_TRUE(m.snapshot.first.send(unseen)); }, false},
      {"nothing published again", [] {}, false},
  };
  for (const auto& step : steps) {
    host.clear_batches();
    // Scripts are compared with the count from before the step, since those of the mount remain in
    // the list.
    const std::size_t scripts = host.scripts().size();
    step.publish();
    // The result is left unchecked on purpose: the repeated scan and the raised failure count do
    // write a cell, yet must lead to no edit. What counts here is what reaches the page.
    tolvane::sync_tick(from, m.cells);
    host.poll();
    EXPECT_EQ(host.batches().size(), step.batch ? 1u : 0u) << step.what;
    EXPECT_EQ(host.scripts().size(), scripts) << step.what;
  }
}
