/*
 * Runs the tool calls against a scripted market instead of a live one. A test publishes snapshots
 * on a watch channel; a coroutine on the same io_context receives the commands the tools send and
 * publishes the changed snapshot back, while `call` turns the context until the answer is there.
 * Answers are compared as compact JSON or error text, and the time taken tells whether a tool
 * answered from what it had or sat out a wait. Everything shares one thread, so the snapshot and
 * the command list need no lock.
 */
#include "src/mcp/tools.hpp"

#include <chrono>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "omnera/mcp/protocol.hpp"

namespace tolvane::mcp {
namespace {

using namespace std::chrono_literals;
using omnera::mcp::compact_text;
using tolvane_core::engine::EventKind;
using tolvane_core::engine::FeedStatus;
using tolvane_core::engine::LogEvent;
using tolvane_core::engine::Route;
using tolvane_core::engine::Venue;
using tolvane_core::market::Add;
using tolvane_core::market::MarketCmd;
using tolvane_core::market::Remove;
using tolvane_core::market::Select;
using tolvane_core::model::AssetSummary;
using tolvane_core::model::MarketSnapshot;

using Ms = std::chrono::milliseconds;

// The tools' waits, shortened; an answer "at once" comes well inside AT_ONCE.
constexpr Ms SETTLE = 300ms;
constexpr Ms ADD = 400ms;
constexpr Ms REMOVE = 300ms;
// Half the shortest wait above, 300 ms, so a slow machine has 150 ms to spare before a prompt
// answer is taken for one that waited.
constexpr Ms AT_ONCE = 150ms;

// Four fresh venues of six and a price are enough for the watchlist to answer without waiting;
// WatchlistWaitsForUnsettledRows lists the figures that fall short.
AssetSummary settled(std::string symbol, double price = 100.0) {
  return AssetSummary{.symbol = std::move(symbol), .price_usd = price, .venues_fresh = 4, .venues_listing = 6};
}

// The rest stays at its defaults, so publishing this also replaces any selection, detail, lookup
// or error line of the snapshot before.
MarketSnapshot followed(std::vector<AssetSummary> assets) {
  MarketSnapshot s;
  s.assets = std::move(assets);
  return s;
}

// The detail of an asset that every venue quotes fresh.
tolvane_core::model::AssetDetail fresh_detail(std::size_t routes = 0, std::size_t events = 0) {
  // A default detail already has its venue rows: the loop below fills them in and adds none.
  tolvane_core::model::AssetDetail d;
  for (auto& row : d.venues) {
    row.stale = false;
    row.connection = FeedStatus::Connected;
    // The middle of 99 and 101 is 100, the price `settled` gives by default.
    row.bid = 99.0;
    row.ask = 101.0;
  }
  // The index becomes a double before the subtraction, so the routes run 30, 29, 28 and a count
  // above 31 would go negative instead of wrapping.
  for (std::size_t i = 0; i < routes; ++i) d.routes.push_back(Route{Venue::Mexc, Venue::Okx, 30.0 - i, 1.0, 40.0});
  for (std::size_t i = 0; i < events; ++i) d.events.push_back(LogEvent{"10:00:00.000", EventKind::Edge, "e"});
  d.moves_measured = 7;
  return d;
}

// One test's market: a snapshot channel the test publishes on, and a command
// channel whose commands a scripted reaction answers, as the market actor
// would, on the test's single-threaded context.
using Reaction = std::function<void(const MarketCmd&, MarketSnapshot&)>;

// GoogleTest builds a new fixture object for each test, so snapshots, commands and changed timings
// don't leak from one test to the next.
class Tools : public ::testing::Test {
 protected:
  // Splits the command channel: the tools get the sending half through `state`, and the fixture
  // keeps the receiving half for `run_market`, or for a test to destroy.
  void SetUp() override {
    auto [tx, rx] = platform::rt::channel<MarketCmd>(16);
    commands_rx = std::move(rx);
    state.market_cmd_tx = std::move(tx);
    // With a watch second of 10 ms, a `watch_secs` of 10 lasts 100 ms.
    state.timing = McpTiming{.settle_wait = SETTLE, .add_wait = ADD, .remove_wait = REMOVE,
                             .first_scan_wait = SETTLE, .watch_second = 10ms};
  }

  void publish(MarketSnapshot s) {
    // The copy has to be taken before the next line moves the snapshot away; `run_market` starts
    // each reaction from it.
    current = s;
    (void)snapshots.first.send(std::move(s));
  }

  // Only arms a timer: nothing is published until a later `call` or loop runs the context, though
  // the delay counts from here.
  void publish_after(Ms delay, MarketSnapshot s) {
    // The handler holds a share of the timer to keep it alive. Destroying it early would cancel
    // the wait, and since the handler ignores the error code, the snapshot would go out at once.
    auto timer = std::make_shared<boost::asio::steady_timer>(context, delay);
    timer->async_wait([this, timer, s = std::move(s)](auto) mutable { publish(std::move(s)); });
  }

  // The market's side: records each command and lets `react` change the
  // snapshot, which is then published.
  void run_market(Reaction react) {
    // The coroutine first runs when the context does, so calling this before or after `publish`
    // makes no difference as long as it comes before the tool call.
    boost::asio::co_spawn(
        context,
        [this, react = std::move(react)]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto next = commands_rx.recv();
            std::optional<MarketCmd> command = co_await std::move(next);
            // An empty result means that no more commands will come, which ends the market's side.
            if (!command) co_return;
            received.push_back(*command);
            // Starting from the last published snapshot lets changes add up over several commands.
            // The result is published even if `react` changed nothing, so a tool can be woken by a
            // snapshot that brings it no nearer to its answer.
            MarketSnapshot s = current;
            react(*command, s);
            publish(std::move(s));
          }
        },
        boost::asio::detached);
  }

  struct Outcome {
    ToolResult result;
    Ms took;
    // Puts success and failure into one string, so a single comparison covers both which of the
    // two it was and what it said.
    std::string text() const { return result ? compact_text(*result) : "error: " + result.error(); }
  };

  // Spawns the tool and handles the context's events one at a time until the tool has answered.
  // Timers and the market's coroutine that are still pending stay in the context for the next call
  // of the same test.
  Outcome call(std::string name, Json arguments = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<ToolResult> result;
    boost::asio::co_spawn(context, call_tool(state, std::move(name), std::move(arguments)),
                          [&](std::exception_ptr e, ToolResult r) {
                            // Thrown from the handler, the exception leaves `run_one` and then
                            // `call`, and so fails the test.
                            if (e) std::rethrow_exception(e);
                            result = std::move(r);
                          });
    // A context that ran out of work counts as stopped, and `run_one` would return 0 at once
    // without this.
    context.restart();
    while (!result && context.run_one() > 0) {
    }
    // `run_one` returned 0: no work is left that could wake the tool, so the test fails here
    // instead of hanging.
    if (!result) throw std::runtime_error("the call never finished");
    // The cast drops fractions of a millisecond; a full wait of 300 ms still reads as at least
    // 300, so the lower bounds hold.
    return {*result, std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start)};
  }

  boost::asio::io_context context;
  // Has to be declared before `state`, whose initializer takes the receiver from this pair. Until
  // a test publishes, the channel holds an empty snapshot.
  std::pair<platform::rt::WatchSender<MarketSnapshot>, platform::rt::WatchReceiver<MarketSnapshot>> snapshots =
      platform::rt::watch_channel(MarketSnapshot{});
  platform::rt::Receiver<MarketCmd> commands_rx;
  McpState state{.snapshot_rx = snapshots.second, .scan_rx = {}, .market_cmd_tx = {}};
  // The last snapshot sent through `publish`, kept because the channel's sender takes its own
  // away.
  MarketSnapshot current;
  // Filled by `run_market` in the order of arrival, so it can show what a tool sent and how often.
  std::vector<MarketCmd> received;
};

// Selecting works as the market does it: a followed symbol becomes the
// selection and its detail is shown.
Reaction selecting(tolvane_core::model::AssetDetail detail) {
  return [detail](const MarketCmd& command, MarketSnapshot& s) {
    // Takes any symbol without looking at the assets, so a refusal in a test comes from the tool
    // and not from the market. Other commands leave the snapshot as it is.
    if (const auto* select = std::get_if<Select>(&command)) {
      s.selected = select->symbol;
      s.detail = detail;
    }
  };
}

// Names are matched by case, so `Watchlist` is not `watchlist`, and the error repeats the name as
// given, even an empty one.
TEST_F(Tools, UnknownNames) {
  EXPECT_EQ(call("Watchlist").text(), "error: no tool Watchlist");
  EXPECT_EQ(call("").text(), "error: no tool ");
}

TEST_F(Tools, WatchlistSettledAnswersAtOnce) {
  auto sol = settled("SOL");
  sol.jupiter = tolvane_core::market::JupToken{"mint1", 9, "Wrapped SOL"};
  publish(followed({sol, settled("BTC", 60000.5)}));
  const Outcome out = call("watchlist", Json{{"ignored", 1}});
  // Rows keep the snapshot's order while the keys within each are sorted. The token's 9 is not
  // carried into the answer.
  EXPECT_EQ(out.text(),
            R"({"assets":[{"jupiter_token":{"mint":"mint1","name":"Wrapped SOL"},"price_usdt":100.0,"symbol":"SOL",)"
            R"("venues_fresh":4,"venues_listing":6},{"price_usdt":60000.5,"symbol":"BTC","venues_fresh":4,)"
            R"("venues_listing":6}]})");
  EXPECT_LT(out.took, AT_ONCE);
}

// Each row stands beside a settled SOL, so one unsettled asset is enough to hold up the whole
// list. The first row waits although the only venue listing it is fresh.
TEST_F(Tools, WatchlistWaitsForUnsettledRows) {
  struct Row {
    const char* what;
    AssetSummary asset;
  };
  const Row rows[] = {
      {"one fresh venue", {.symbol = "A", .price_usd = 1.0, .venues_fresh = 1, .venues_listing = 1}},
      {"two fresh of five", {.symbol = "A", .price_usd = 1.0, .venues_fresh = 2, .venues_listing = 5}},
      {"no median price", {.symbol = "A", .price_usd = std::nullopt, .venues_fresh = 4, .venues_listing = 4}},
  };
  for (const Row& row : rows) {
    publish(followed({settled("SOL"), row.asset}));
    const Outcome out = call("watchlist");
    EXPECT_GE(out.took, SETTLE) << row.what;
    ASSERT_TRUE(out.result.has_value());
    // The wait's end drops nothing: the unsettled asset is still listed.
    EXPECT_EQ((*out.result)["assets"].size(), 2u) << row.what;
  }
}

// An empty list counts as not yet settled, since the first real snapshot may still be on its way.
TEST_F(Tools, WatchlistEmptyWaitsTheFullTimeThenAnswers) {
  const Outcome out = call("watchlist");
  EXPECT_EQ(out.text(), R"({"assets":[]})");
  EXPECT_GE(out.took, SETTLE);
}

TEST_F(Tools, WatchlistAnswersWhenALaterSnapshotSettles) {
  publish(followed({{.symbol = "SOL", .venues_fresh = 0, .venues_listing = 6}}));
  // Fires 40 ms into a wait of 300 ms; the price of 142.5 proves that the answer came from this
  // snapshot.
  publish_after(40ms, followed({settled("SOL", 142.5)}));
  const Outcome out = call("watchlist");
  EXPECT_LT(out.took, AT_ONCE);
  EXPECT_EQ((*out.result)["assets"][0]["price_usdt"], 142.5);
}

TEST_F(Tools, WatchlistWithoutSenderAnswersFromTheLastValueAtTheDeadline) {
  publish(followed({{.symbol = "SOL", .venues_fresh = 0, .venues_listing = 6}}));
  { auto gone = std::move(snapshots.first); }
  // The sender was moved into a block that has ended, so it is destroyed and the channel closed
  // before the call starts.
  const Outcome out = call("watchlist");
  // The closed channel neither cuts the wait short nor loses its last value.
  EXPECT_GE(out.took, SETTLE);
  EXPECT_EQ(out.text(), R"({"assets":[{"symbol":"SOL","venues_fresh":0,"venues_listing":6}]})");
}

// All three tools that take a symbol refuse the same input with the same words. A missing or
// non-text symbol and one with nothing left after blanks and the dollar sign share one message;
// `usdt` is recognised in lower case, and a malformed symbol is quoted as typed.
TEST_F(Tools, SymbolArgumentRefusals) {
  publish(followed({settled("SOL")}));
  const std::pair<Json, std::string> rows[] = {
      {nullptr, "error: Enter a symbol, e.g. BTC"},
      {Json{{"symbol", 5}}, "error: Enter a symbol, e.g. BTC"},
      {Json{{"symbol", " $ "}}, "error: Enter a symbol, e.g. BTC"},
      {Json{{"symbol", "usdt"}}, "error: USDT is the quote currency; every asset is priced in it"},
      {Json{{"symbol", "a-b"}}, "error: \"a-b\" is not a ticker symbol"},
  };
  for (const char* tool : {"asset", "add_asset", "remove_asset"}) {
    for (const auto& [arguments, text] : rows) EXPECT_EQ(call(tool, arguments).text(), text) << tool;
  }
  EXPECT_TRUE(received.empty());
}

TEST_F(Tools, AssetNotFollowedSendsNothing) {
  run_market(selecting(fresh_detail()));
  publish(followed({settled("SOL")}));
  // `$wif` loses its dollar sign and becomes WIF before it is looked up; as the snapshot has no
  // such asset, the error comes without a wait.
  const Outcome out = call("asset", Json{{"symbol", "$wif"}});
  EXPECT_EQ(out.text(), "error: WIF is not in the watchlist: add it with add_asset");
  EXPECT_LT(out.took, AT_ONCE);
  EXPECT_TRUE(received.empty());
}

TEST_F(Tools, AssetSelectsAndAnswersInFull) {
  run_market(selecting(fresh_detail(25, 200)));
  auto wif = settled("WIF", 2.5);
  wif.jupiter = tolvane_core::market::JupToken{"EKpQ", 6, "dogwifhat"};
  // A listing that says "not listed" is still a value and is shown as a sentence, unlike an unset
  // one, which AssetWithoutPriceTokenOrGateLeavesThemOut covers.
  wif.gate = tolvane_core::listings::GateListing{tolvane_core::listings::NotListed{}};
  publish(followed({settled("SOL"), wif}));
  const Outcome out = call("asset", Json{{"symbol", "$WIF"}});
  ASSERT_TRUE(out.result.has_value()) << out.result.error();
  EXPECT_EQ(received, (std::vector<MarketCmd>{Select{"WIF"}}));
  const Json& a = *out.result;
  EXPECT_EQ(a["symbol"], "WIF");
  EXPECT_EQ(a["price_usdt"], 2.5);
  EXPECT_EQ(a["gate"], "Gate does not list the coin");
  EXPECT_EQ(compact_text(a["jupiter_token"]), R"({"mint":"EKpQ","name":"dogwifhat"})");
  // The answer is cut to bounded lists: 10 of the 25 routes and 20 of the 200 events.
  EXPECT_EQ(a["routes"].size(), 10u);
  EXPECT_EQ(a["events"].size(), 20u);
  EXPECT_EQ(a["venues"].size(), 6u);
  EXPECT_EQ(a["moves_measured"], 7);
  EXPECT_TRUE(a["lead_lag"].is_array());
  EXPECT_LT(out.took, AT_ONCE);
}

TEST_F(Tools, AssetWithoutPriceTokenOrGateLeavesThemOut) {
  run_market(selecting(fresh_detail()));
  publish(followed({{.symbol = "NEW", .venues_fresh = 0, .venues_listing = 0}}));
  const Outcome out = call("asset", Json{{"symbol", "new"}});
  ASSERT_TRUE(out.result.has_value());
  const std::string text = compact_text(*out.result);
  EXPECT_EQ(text.find("price_usdt"), std::string::npos);
  EXPECT_EQ(text.find("jupiter_token"), std::string::npos);
  EXPECT_EQ(text.find("\"gate\""), std::string::npos);
  // Keys are sorted, and `gate`, `jupiter_token` and `price_usdt` would each come before `symbol`,
  // so this prefix also shows that none is there, not even as null.
  EXPECT_TRUE(text.starts_with(R"({"events":[],"lead_lag":[],"moves_measured":7,"routes":[],"symbol":"NEW",)"))
      << text;
}

// The market republishes an unchanged snapshot, which must not pass for a selection. The tool
// waits to the end and then answers as it does for a symbol that isn't followed.
TEST_F(Tools, AssetNotSelectedAfterTheWaitIsAnError) {
  run_market([](const MarketCmd&, MarketSnapshot&) {});  // ignores the selection
  publish(followed({settled("SOL")}));
  const Outcome out = call("asset", Json{{"symbol", "SOL"}});
  EXPECT_EQ(out.text(), "error: SOL is not in the watchlist: add it with add_asset");
  EXPECT_GE(out.took, SETTLE);
}

// Zero, negative, fractional, text and null values all mean no watching, not an error. 2.5 isn't
// rounded down to 2 either, as that would take 200 ms and break the limit of 100.
TEST_F(Tools, AssetWatchSeconds) {
  struct Row {
    Json watch;
    Ms second;  // the length of one watch second
    Ms at_least;
    Ms below;
  };
  // Three seconds of 100 ms make 300 ms. 500 is cut to 120, and 120 times 5 ms is 600 ms; uncut it
  // would take 2500 ms and pass the upper bound.
  const Row rows[] = {
      {0, 100ms, 0ms, 100ms},      {-5, 100ms, 0ms, 100ms},      {2.5, 100ms, 0ms, 100ms},
      {"10", 100ms, 0ms, 100ms},   {nullptr, 100ms, 0ms, 100ms}, {3, 100ms, 300ms, 500ms},
      {500, 5ms, 600ms, 900ms},  // capped at 120 s
  };
  run_market(selecting(fresh_detail()));
  publish(followed({settled("SOL")}));
  for (const Row& row : rows) {
    state.timing.watch_second = row.second;
    const Outcome out = call("asset", Json{{"symbol", "SOL"}, {"watch_secs", row.watch}});
    ASSERT_TRUE(out.result.has_value()) << row.watch;
    EXPECT_GE(out.took, row.at_least) << row.watch;
    EXPECT_LT(out.took, row.below) << row.watch;
  }
}

TEST_F(Tools, AssetAnswersFromTheNewestSnapshotAfterWatching) {
  run_market(selecting(fresh_detail()));
  publish(followed({settled("SOL")}));
  MarketSnapshot later = followed({settled("SOL", 150.0)});
  // The selection and detail are set by hand because a snapshot from `followed` has neither, and
  // the tool would have to select SOL again.
  later.selected = "SOL";
  later.detail = fresh_detail(1);
  publish_after(60ms, later);
  // Watching lasts 10 times 10 ms, so the snapshot published at 60 ms falls inside it. Its one
  // route and price of 150 tell it from the first, with no routes and a price of 100.
  const Outcome out = call("asset", Json{{"symbol", "SOL"}, {"watch_secs", 10}});
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ((*out.result)["price_usdt"], 150.0);
  EXPECT_EQ((*out.result)["routes"].size(), 1u);
}

// The removal comes 30 ms into a watch of 100 ms. Its message differs from the one for a symbol
// that was never followed.
TEST_F(Tools, AssetRemovedWhileWatchedIsAnError) {
  run_market(selecting(fresh_detail()));
  publish(followed({settled("SOL"), settled("BTC")}));
  MarketSnapshot later = followed({settled("BTC")});
  later.selected = "BTC";
  publish_after(30ms, later);
  const Outcome out = call("asset", Json{{"symbol", "SOL"}, {"watch_secs", 10}});
  EXPECT_EQ(out.text(), "error: SOL left the watchlist while it was watched");
}

// The route counts tell whose detail is shown: 2 for SOL, 9 for BTC. At 30 ms the selection moves
// to BTC, the tool sends a second Select, and the market puts back the detail with 2 routes.
TEST_F(Tools, AssetWhoseSelectionMovedIsSelectedAgain) {
  run_market(selecting(fresh_detail(2)));
  publish(followed({settled("SOL"), settled("BTC")}));
  MarketSnapshot later = followed({settled("SOL"), settled("BTC")});
  later.selected = "BTC";  // another asset's detail: never to be shown as SOL's
  later.detail = fresh_detail(9);
  publish_after(30ms, later);
  const Outcome out = call("asset", Json{{"symbol", "SOL"}, {"watch_secs", 10}});
  ASSERT_TRUE(out.result.has_value()) << out.result.error();
  EXPECT_EQ((*out.result)["routes"].size(), 2u);
  EXPECT_EQ(received, (std::vector<MarketCmd>{Select{"SOL"}, Select{"SOL"}}));
}

// The market's Add as the actor does it: a lookup under way, then the asset.
Reaction adding(std::function<void(const std::string&, MarketSnapshot&)> now) {
  return [now](const MarketCmd& command, MarketSnapshot& s) {
    // Only Add reaches `now`; each test decides there what the market shows at once, and publishes
    // any later outcome with `publish_after`.
    if (const auto* add = std::get_if<Add>(&command)) now(add->symbol, s);
  };
}

// Being in the list is what counts: the market's complaint about a duplicate doesn't turn the
// answer into an error.
TEST_F(Tools, AddAssetAlreadyFollowedAnswersAtOnce) {
  run_market(adding([](const std::string& symbol, MarketSnapshot& s) {
    s.selected = symbol;
    s.error = symbol + " is already in the list";
  }));
  publish(followed({settled("SOL")}));
  const Outcome out = call("add_asset", Json{{"symbol", "sol"}});
  EXPECT_LT(out.took, AT_ONCE);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ((*out.result)["added"], "SOL");
}

// The error line is the same before and after the command, so it belongs to something earlier and
// must not be reported as a note on this call.
TEST_F(Tools, AddAssetLeavesAnEarlierErrorLineOutOfTheNote) {
  MarketSnapshot before = followed({settled("SOL")});
  before.error = "BONK added without Jupiter: token lookup failed (timed out)";
  publish(before);
  run_market([](const MarketCmd&, MarketSnapshot&) {});
  EXPECT_EQ(call("add_asset", Json{{"symbol", "SOL"}}).text(), R"({"added":"SOL"})");
}

// `adding` marks the lookup as under way and keeps the tool waiting. The snapshot at 50 ms has WIF
// in its list and no lookup, which ends the wait.
TEST_F(Tools, AddAssetAfterTheLookup) {
  run_market(adding([](const std::string& symbol, MarketSnapshot& s) { s.adding = symbol; }));
  publish(followed({settled("SOL")}));
  auto wif = settled("WIF");
  wif.jupiter = tolvane_core::market::JupToken{"EKpQ", 6, "dogwifhat"};
  publish_after(50ms, followed({settled("SOL"), wif}));
  const Outcome out = call("add_asset", Json{{"symbol", "$wif"}});
  EXPECT_EQ(out.text(), R"({"added":"WIF","jupiter_token":"dogwifhat"})");
  // Below 350 ms, so the snapshot ended the call and not the wait of 400 ms.
  EXPECT_LT(out.took, ADD - 50ms);
  EXPECT_EQ(received, (std::vector<MarketCmd>{Add{"WIF"}}));
}

// The asset is there, so the call succeeds, and the error line that arrived with it goes into the
// note. The expected text contains a closing parenthesis followed by a quote, which would end a
// plain raw string; hence the delimiter `x`.
TEST_F(Tools, AddAssetWithoutTokenCarriesTheNote) {
  run_market(adding([](const std::string& symbol, MarketSnapshot& s) { s.adding = symbol; }));
  MarketSnapshot done = followed({settled("ABC")});
  done.error = "ABC added without Jupiter: token lookup failed (timed out)";
  publish_after(30ms, done);
  EXPECT_EQ(call("add_asset", Json{{"symbol", "abc"}}).text(),
            R"x({"added":"ABC","note":"ABC added without Jupiter: token lookup failed (timed out)"})x");
}

// `adding` is never cleared, so the wait runs out. The message says that the lookup goes on, since
// the asset may still appear later.
TEST_F(Tools, AddAssetLookupOutlastingTheWait) {
  run_market(adding([](const std::string& symbol, MarketSnapshot& s) { s.adding = symbol; }));
  const Outcome out = call("add_asset", Json{{"symbol", "slow"}});
  EXPECT_EQ(out.text(), "error: SLOW is still being looked up on Jupiter; check the watchlist in a moment");
  EXPECT_GE(out.took, ADD);
}

// The line was empty before the command, so a new text with no asset and no lookup counts as the
// market's refusal, and the tool has no reason to wait.
TEST_F(Tools, AddAssetRefusedWithANewErrorLine) {
  run_market(adding([](const std::string&, MarketSnapshot& s) { s.error = "Still adding the previous symbol"; }));
  const Outcome out = call("add_asset", Json{{"symbol", "two"}});
  EXPECT_EQ(out.text(), "error: Still adding the previous symbol");
  EXPECT_LT(out.took, AT_ONCE);
}

// By its text alone a repeated refusal can't be told from the old line, so the tool waits the full
// time and only then gives the line as the reason.
TEST_F(Tools, AddAssetSameErrorLineAsBeforeDoesNotEndTheWait) {
  MarketSnapshot before;
  before.error = "Still adding the previous symbol";
  publish(before);
  run_market(adding([](const std::string&, MarketSnapshot& s) { s.error = "Still adding the previous symbol"; }));
  const Outcome out = call("add_asset", Json{{"symbol", "two"}});
  EXPECT_EQ(out.text(), "error: Still adding the previous symbol");
  EXPECT_GE(out.took, ADD);
}

// With no asset, no lookup and no error line to quote, a general message is left.
TEST_F(Tools, AddAssetThatNeverShows) {
  run_market([](const MarketCmd&, MarketSnapshot&) {});
  EXPECT_EQ(call("add_asset", Json{{"symbol", "zzz"}}).text(), "error: ZZZ was not added");
}

TEST_F(Tools, RemoveAsset) {
  run_market([](const MarketCmd& command, MarketSnapshot& s) {
    if (const auto* remove = std::get_if<Remove>(&command)) {
      std::erase_if(s.assets, [&](const AssetSummary& a) { return a.symbol == remove->symbol; });
    }
  });
  publish(followed({settled("SOL"), settled("WIF"), settled("BTC")}));
  EXPECT_EQ(call("remove_asset", Json{{"symbol", "BONK"}}).text(), "error: BONK is not in the watchlist");
  const Outcome out = call("remove_asset", Json{{"symbol", "wif"}});
  EXPECT_EQ(out.text(), R"({"removed":"WIF","watchlist":["SOL","BTC"]})");
  EXPECT_LT(out.took, AT_ONCE);
  // Commands arrive in order, so a Remove for BONK would stand first here; its absence shows that
  // the refusal came from the tool's own look at the list.
  EXPECT_EQ(received, (std::vector<MarketCmd>{Remove{"WIF"}}));
}

// A removal that doesn't show in time is still reported as done. The list in the answer is how the
// caller sees that SOL is still there.
TEST_F(Tools, RemoveAssetThatDoesNotShowStillAnswers) {
  run_market([](const MarketCmd&, MarketSnapshot&) {});
  publish(followed({settled("SOL")}));
  const Outcome out = call("remove_asset", Json{{"symbol", "SOL"}});
  EXPECT_EQ(out.text(), R"({"removed":"SOL","watchlist":["SOL"]})");
  EXPECT_GE(out.took, REMOVE);
}

// A market whose every save fails, as it does with an unwritable data folder:
// each add and remove follows the change, counts the failure and shows the
// same error line as the one before.
void failing_saves(const MarketCmd& command, MarketSnapshot& s) {
  if (const auto* add = std::get_if<Add>(&command)) s.assets.push_back(settled(add->symbol));
  if (const auto* remove = std::get_if<Remove>(&command)) {
    std::erase_if(s.assets, [&](const AssetSummary& a) { return a.symbol == remove->symbol; });
  }
  s.error = "could not save the watchlist: could not replace /d/watchlist.json: Is a directory";
  s.save_failure = s.error;
  // The text never changes, so the count is what tells a second failure from the first.
  ++s.save_failures;
}

// The counterpart of AddAssetLeavesAnEarlierErrorLineOutOfTheNote: an unchanged error line must be
// reported here, because the save failed again. The list grows to SOL, ETH, BTC and shrinks back
// to SOL.
TEST_F(Tools, EveryFailedSaveReachesItsCaller) {
  run_market(failing_saves);
  publish(followed({settled("SOL")}));
  const std::string note = R"("note":"could not save the watchlist: could not replace /d/watchlist.json: Is a directory")";
  for (const char* symbol : {"ETH", "BTC"}) {
    EXPECT_EQ(call("add_asset", Json{{"symbol", symbol}}).text(),
              fmt::format(R"({{"added":"{}",{}}})", symbol, note));
  }
  // Sorted keys put `note` before `removed`, but after `added` in the answers above. Doubled
  // braces are single ones to fmt.
  EXPECT_EQ(call("remove_asset", Json{{"symbol", "ETH"}}).text(),
            fmt::format(R"({{{},"removed":"ETH","watchlist":["SOL","BTC"]}})", note));
  EXPECT_EQ(call("remove_asset", Json{{"symbol", "BTC"}}).text(),
            fmt::format(R"({{{},"removed":"BTC","watchlist":["SOL"]}})", note));
}

TEST_F(Tools, TheServerWaitsForTheMarketsFirstSnapshot) {
  // The channel's first value is the empty snapshot the server made.
  publish_after(50ms, followed({settled("SOL")}));
  auto start = std::chrono::steady_clock::now();
  bool done = false;
  boost::asio::co_spawn(context, wait_for_market(state.snapshot_rx, 5s), [&](std::exception_ptr) { done = true; });
  while (!done && context.run_one() > 0) {
  }
  ASSERT_TRUE(done);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // No reaction runs, so SOL isn't really removed; the answer only has to show that the tool found
  // it in the published snapshot.
  EXPECT_EQ(call("remove_asset", Json{{"symbol", "SOL"}}).text().find("not in the watchlist"), std::string::npos);

  // Once there is one, at once; with none ever, at the limit.
  start = std::chrono::steady_clock::now();
  done = false;
  // The loop before may have left the context stopped, and the next wait would then never run.
  context.restart();
  boost::asio::co_spawn(context, wait_for_market(state.snapshot_rx, 5s), [&](std::exception_ptr) { done = true; });
  while (!done && context.run_one() > 0) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, AT_ONCE);

  // `tx` stays alive to the end of the test, so the time limit ends this wait and not a closed
  // channel.
  auto [tx, never] = platform::rt::watch_channel(MarketSnapshot{});
  start = std::chrono::steady_clock::now();
  done = false;
  context.restart();
  boost::asio::co_spawn(context, wait_for_market(never, 100ms), [&](std::exception_ptr) { done = true; });
  while (!done && context.run_one() > 0) {
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

// The snapshot still lists SOL, so the tools get past their look at the list; what fails is
// sending the command, as its receiver has been destroyed.
TEST_F(Tools, TheMarketStopped) {
  publish(followed({settled("SOL")}));
  { auto gone = std::move(commands_rx); }
  for (const char* tool : {"asset", "add_asset", "remove_asset"}) {
    EXPECT_EQ(call(tool, Json{{"symbol", "SOL"}}).text(), "error: the market stopped") << tool;
  }
}

}  // namespace
}  // namespace tolvane::mcp
