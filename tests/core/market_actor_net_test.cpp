/*
 * Drives a running market actor from the outside and checks the snapshots it publishes. Input
 * reaches the actor through the watchlist file, the command channel, a local HTTP server that
 * answers token searches and Gate listing checks, and feed events. A test prepares the file, the
 * routes and the timing first, then starts the actor, then sends input. The actor works
 * concurrently with the test, so results are awaited through a predicate on the snapshot, the log
 * or the file before the exact checks run. One test swaps the scripted feeds for the real Jupiter
 * price poller.
 */
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/feeds/jupiter.hpp"
#include "core/listings.hpp"
#include "platform/fs/fs.hpp"
#include "tests/core/market_scripted_feeds.hpp"

namespace {

using namespace market_test;
using feeds::Venue;
using market::Add;
using market::Asset;
using market::Remove;
using market::Select;
using platform::log::Level;
using tolvane_core::engine::EventKind;

// SOL carries a token and ETH does not, so a list of both reaches the feeds as two symbols but one
// token.
const Asset SOL{"SOL", WRAPPED_SOL};
const Asset ETH{"ETH", std::nullopt};

// The detail in a snapshot belongs to the selected asset, so these are that asset's listing texts.
// They keep the order of the event list, newest first.
std::vector<std::string> listing_events(const model::MarketSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& event : snapshot.detail.events) {
    if (event.kind == EventKind::Listing) out.push_back(event.text);
  }
  return out;
}

// The cast turns the signed count of the algorithm into the unsigned type that the tests compare
// with.
std::size_t count_kind(const model::MarketSnapshot& snapshot, EventKind kind) {
  return static_cast<std::size_t>(std::count_if(snapshot.detail.events.begin(), snapshot.detail.events.end(),
                                                [kind](const auto& event) { return event.kind == kind; }));
}

// The result points into the snapshot passed in, so that snapshot has to outlive it. A venue
// without a row makes `at` throw, which fails the test instead of reading past the end.
const tolvane_core::engine::VenueRow& row(const model::MarketSnapshot& snapshot, Venue venue) {
  return snapshot.detail.venues.at(feeds::index(venue));
}

// Stamps the quote with the current time, so it is fresh when sent. The ask is put 0.1 % above the
// bid: a bid of 150 gives an ask of 150.15.
feeds::FeedEvent quote(Venue venue, feeds::Symbol symbol, double bid) {
  feeds::VenueQuote q;
  q.received = std::chrono::steady_clock::now();
  q.bid = bid;
  q.ask = bid * 1.001;
  q.venue = venue;
  return feeds::QuoteEvent{q, std::move(symbol)};
}

// Works on the request list as it stands at the call, so a test that expects a request still to
// come has to call this again inside its wait.
std::size_t requests_to(const fakes::HttpServer& http, std::string_view path) {
  auto all = http.requests();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [path](const auto& request) { return request.path == path; }));
}

using MarketActor = MarketTest;

TEST_F(MarketActor, StartsWithTheFilePublishesBothListsAndAsksGate) {
  // The asset without a token comes last and the two with one come first, so the symbol list has
  // three entries and the token list two.
  write_watchlist({SOL, {"BONK", market::JupToken{"DezXAZ8z7PnrnRJjz3wXBoRgixCa6xjnB7YaB1pPB263", 5, "Bonk"}}, ETH});
  http.route("GET", "/gate/spot/currencies/ETH", fakes::Reply::json(R"({"label":"INVALID_CURRENCY"})", 400));
  start(market::MarketTiming{});  // the production periods: one Gate check each, at once

  // An asset has no `gate` value until its first check is answered, so this waits for the two
  // answers that are examined below.
  auto snapshot = wait_for(
      [](const auto& s) { return s.assets.size() == 3 && s.assets[0].gate && s.assets[2].gate; }, "Gate answers");
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"SOL", "BONK", "ETH"}));
  EXPECT_EQ(snapshot.selected, "SOL");
  EXPECT_EQ(snapshot.assets[0].jupiter, WRAPPED_SOL);
  EXPECT_EQ(snapshot.assets[0].gate, tolvane_core::listings::GateListing{tolvane_core::listings::PairTrading{}});
  EXPECT_TRUE(listing_events(snapshot).empty()) << "a first answer that the pair trades logs nothing";

  EXPECT_EQ(texts_of(scripted.symbols()), (std::vector<std::string>{"SOL", "BONK", "ETH"}));
  auto tokens = scripted.tokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(*tokens[0].first, "SOL");
  EXPECT_EQ(*tokens[1].first, "BONK");
  // The lines above dereference the symbols to compare text; this one compares the handles
  // themselves.
  EXPECT_EQ(tokens[0].first, scripted.symbols()[0]) << "one shared text for both lists";
  // Two priced tokens share the poller: each is re-priced every second round.
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(jupiter->quote_interval() * 2);
  // With a quote interval of 1500 ms, for example, two tokens would make this row show 3000.
  EXPECT_EQ(row(snapshot, Venue::Jupiter).interval_ms, static_cast<std::uint64_t>(interval.count()));

  // ETH's listing event is visible only while ETH is selected, because the snapshot carries the
  // detail of one asset.
  send(Select{"ETH"});
  snapshot = wait_for([](const auto& s) { return s.selected == "ETH" && !listing_events(s).empty(); }, "ETH");
  EXPECT_EQ(listing_events(snapshot),
            (std::vector<std::string>{"ETH: Gate does not list the coin; checking every 60 s"}));
}

TEST_F(MarketActor, AddRemoveAndSelectRules) {
  write_watchlist({SOL, ETH});
  search_answers("BTC", token_reply("BTC", BITCOIN));
  start();

  // One command and the whole visible state expected after it. `error` is what the line shows
  // then, which may be left over from an earlier step.
  struct Step {
    market::MarketCmd command;
    std::vector<std::string> assets;
    std::optional<std::string> selected;
    std::optional<std::string> error;
  };
  // The table below fixes how input is matched. An add trims blanks, drops leading dollar signs
  // and ignores case, so " sol " means SOL and "$$btc" means BTC. Select and remove want the exact
  // symbol: "eth", "$ETH" and "btc" match nothing. A select that matches clears the error line,
  // one that does not leaves it alone, and a remove clears it even when nothing matches. Adding a
  // listed symbol reports an error but still selects it.
  const std::vector<std::string> sol_eth{"SOL", "ETH"};
  const std::vector<std::string> sol_eth_btc{"SOL", "ETH", "BTC"};
  // A step that changes nothing is followed by one whose expectation would
  // show a change it made.
  const Step steps[] = {
      {Select{"ETH"}, sol_eth, "ETH", std::nullopt},
      {Add{" sol "}, sol_eth, "SOL", "SOL is already in the list"},
      {Select{"eth"}, sol_eth, "SOL", "SOL is already in the list"},
      {Select{"$ETH"}, sol_eth, "SOL", "SOL is already in the list"},
      {Add{""}, sol_eth, "SOL", "Enter a symbol, e.g. BTC"},
      {Add{"bt-c"}, sol_eth, "SOL", "\"bt-c\" is not a ticker symbol"},
      {Add{"usdt"}, sol_eth, "SOL", "USDT is the quote currency; every asset is priced in it"},
      {Add{"$$btc"}, sol_eth_btc, "BTC", std::nullopt},
      {Add{"x y"}, sol_eth_btc, "BTC", "\"x y\" is not a ticker symbol"},
      {Remove{"btc"}, sol_eth_btc, "BTC", std::nullopt},
      {Select{"ETH"}, sol_eth_btc, "ETH", std::nullopt},
      {Remove{"ETH"}, {"SOL", "BTC"}, "SOL", std::nullopt},
      {Remove{"SOL"}, {"BTC"}, "BTC", std::nullopt},
      {Add{"x y"}, {"BTC"}, "BTC", "\"x y\" is not a ticker symbol"},
      {Select{"BTC"}, {"BTC"}, "BTC", std::nullopt},
      {Remove{"BTC"}, {}, std::nullopt, std::nullopt},
      {Select{"SOL"}, {}, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(fmt::format("step {}", i));
    send(step.command);
    // Waiting for `adding` to be empty makes an add count as done only after its token lookup has
    // ended.
    auto snapshot = wait_for(
        [&](const auto& s) {
          return symbols_of(s) == step.assets && s.selected == step.selected && s.error == step.error && !s.adding;
        },
        "the step's state");
    // True for the "$$btc" step alone: the later add with the same list expects an error. The file
    // is read right after the snapshot, so the save has to be finished by the time the new asset
    // is shown.
    if (std::holds_alternative<Add>(step.command) && step.assets == sol_eth_btc && !step.error) {
      EXPECT_EQ(snapshot.assets[2].jupiter, BITCOIN);
      EXPECT_EQ(market::load_watchlist(watchlist()), (std::vector<Asset>{SOL, ETH, {"BTC", BITCOIN}}));
      EXPECT_TRUE(log.contains(Level::Info, "watching BTC (Jupiter: Wrapped BTC)"));
    }
  }
  const auto last = snapshots.get();
  EXPECT_EQ(last.detail, model::AssetDetail{}) << "nothing selected: the placeholder detail";
  // An emptied list is stored as an empty array. The file has to stay, because a missing one
  // brings back the default list.
  EXPECT_EQ(platform::fs::read_file(watchlist()).value_or("?"), "[]");
  // The feeds are told about the empty list too, so they stop following the last symbol.
  EXPECT_TRUE(scripted.symbols().empty());
  EXPECT_TRUE(scripted.tokens().empty());
}

TEST_F(MarketActor, FailedLookupsStillFollowTheSymbol) {
  write_watchlist({SOL});
  search_answers("FAIL", fakes::Reply::text("down", 500));
  // The 60 s delay keeps this lookup pending until the test stops the server, which gives a stable
  // window for the commands sent in between.
  search_answers("SLOW", fakes::Reply::json("[]").after(60s));
  start();

  send(Add{"fail"});
  // A failed lookup still ends in a followed and selected asset; the failure is reported in the
  // error line and leaves the token empty.
  auto snapshot = wait_for([](const auto& s) { return s.selected == "FAIL" && !s.adding; }, "FAIL followed");
  EXPECT_EQ(snapshot.error,
            fmt::format("FAIL added without Jupiter: token lookup failed (HTTP status server error (500 Internal "
                        "Server Error) for url ({}))",
                        http.url("/jup/tokens/v2/search?query=FAIL")));
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"SOL", "FAIL"}));
  EXPECT_FALSE(snapshot.assets[1].jupiter);
  EXPECT_TRUE(log.contains(Level::Info, "watching FAIL (no Solana token)"));
  EXPECT_EQ(market::load_watchlist(watchlist()), (std::vector<Asset>{SOL, {"FAIL", std::nullopt}}));

  send(Add{"slow"});
  // The error from FAIL has to be gone here: accepting a new add clears the line.
  wait_for([](const auto& s) { return s.adding == "SLOW" && !s.error; }, "SLOW being added");
  // The pending add is checked before the text is. "!!" is no ticker symbol and "slow" is the
  // pending one, yet all three get the same answer, and the pending add goes on.
  for (const char* text : {"!!", "eth", "slow"}) {
    send(Add{text});
    snapshot = wait_for([](const auto& s) { return s.error == "Still adding the previous symbol"; }, text);
    EXPECT_EQ(snapshot.adding, "SLOW");
    send(Select{"SOL"});  // clears the line for the next text
    wait_for([](const auto& s) { return !s.error; }, "the line cleared");
  }
  // The symbol is not followed yet: the remove changes nothing for the add.
  send(Remove{"SLOW"});
  wait_for([](const auto& s) { return !s.error && s.adding == "SLOW"; }, "the remove handled");

  http.stop();  // the search fails
  snapshot = wait_for([](const auto& s) { return s.selected == "SLOW" && !s.adding; }, "SLOW followed");
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"SOL", "FAIL", "SLOW"}));
  // Stopping the server can end the request in more than one way, so only the fixed start of the
  // message is compared.
  EXPECT_TRUE(snapshot.error && snapshot.error->starts_with("SLOW added without Jupiter: token lookup failed ("))
      << snapshot.error.value_or("");
  EXPECT_TRUE(log.contains(Level::Info, "watching SLOW (no Solana token)"));
}

TEST_F(MarketActor, ALookupWhoseSymbolAReloadBroughtInFollowsItOnce) {
  write_watchlist({SOL});
  // Holds the lookup open, so that the reload below happens while the add is still pending.
  search_answers("NEWC", fakes::Reply::json("[]").after(60s));
  start();

  send(Add{"newc"});
  wait_for([](const auto& s) { return s.adding == "NEWC"; }, "NEWC being added");
  // Stands in for another writer that adds the same symbol before the lookup has an answer.
  write_watchlist({SOL, {"NEWC", std::nullopt}});
  wait_for([](const auto& s) { return s.assets.size() == 2; }, "the reload");

  http.stop();
  // The lookup ends after its symbol is already in the list. It must not append a second entry,
  // but the add still has its other effect and selects NEWC.
  auto snapshot = wait_for([](const auto& s) { return !s.adding; }, "the lookup handled");
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"SOL", "NEWC"}));
  EXPECT_EQ(snapshot.selected, "NEWC");
  // NEWC is already followed at this point, so the failed lookup leaves no message, unlike the
  // failure for a symbol that the add itself brings in.
  EXPECT_EQ(snapshot.error, std::nullopt);
  EXPECT_EQ(texts_of(scripted.symbols()), (std::vector<std::string>{"SOL", "NEWC"}));
  EXPECT_EQ(market::load_watchlist(watchlist()), (std::vector<Asset>{SOL, {"NEWC", std::nullopt}}));
}

TEST_F(MarketActor, FollowsAnotherWritersAddsReordersAndDeletions) {
  write_watchlist({SOL, ETH});
  start();
  send(Select{"ETH"});
  wait_for([](const auto& s) { return s.selected == "ETH"; }, "ETH selected");

  write_watchlist({SOL, ETH, {"ADA", std::nullopt}});
  auto snapshot = wait_for([](const auto& s) { return s.assets.size() == 3; }, "ADA followed");
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"SOL", "ETH", "ADA"}));
  EXPECT_EQ(snapshot.selected, "ETH");
  // A symbol that arrives by reload gets its own Gate check, just like one that was in the file at
  // the start.
  EXPECT_TRUE(eventually([&] { return requests_to(http, "/gate/spot/currencies/ADA") == 1; }));

  // Reordering alone changes nothing; the new entry goes at the end.
  write_watchlist({{"ADA", std::nullopt}, {"DOT", std::nullopt}, SOL, ETH});
  snapshot = wait_for([](const auto& s) { return s.assets.size() == 4; }, "DOT followed");
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"SOL", "ETH", "ADA", "DOT"}));

  // Drops the selected asset and puts DOT ahead of SOL, so this one reload tests both the change
  // of selection and the order.
  write_watchlist({{"DOT", std::nullopt}, SOL});
  snapshot = wait_for([](const auto& s) { return s.assets.size() == 2; }, "ETH and ADA dropped");
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"SOL", "DOT"}));
  EXPECT_EQ(snapshot.selected, "SOL") << "the selected asset went: the first one is selected";
  // SOL keeps its place before DOT although the file now has them the other way round. Because the
  // two orders differ, a write of the followed list would show in the comparison of the file
  // below.
  EXPECT_EQ(texts_of(scripted.symbols()), (std::vector<std::string>{"SOL", "DOT"}));
  // A reload never writes the file.
  EXPECT_EQ(platform::fs::read_file(watchlist()).value_or("?"),
            market::watchlist_json({{"DOT", std::nullopt}, SOL}));

  // An empty list in the file means no assets. That differs from a missing file, which gives the
  // default list.
  write_watchlist({});
  snapshot = wait_for([](const auto& s) { return s.assets.empty(); }, "every asset dropped");
  EXPECT_EQ(snapshot.selected, std::nullopt);
  EXPECT_EQ(snapshot.detail, model::AssetDetail{});
}

TEST_F(MarketActor, ADeletedFileGivesTheDefaultListAndIsNotWrittenBack) {
  write_watchlist({ETH, {"ADA", std::nullopt}});
  start();
  wait_for([](const auto& s) { return s.assets.size() == 2; }, "the file's assets");

  stdfs::remove(watchlist());
  auto snapshot = wait_for([](const auto& s) { return s.assets.size() == 1; }, "the default list");
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"SOL"}));
  EXPECT_EQ(snapshot.assets[0].jupiter, WRAPPED_SOL);
  EXPECT_EQ(snapshot.selected, "SOL");
  // The absence of a write cannot be waited for, so the test lets five check periods pass in which
  // a write would have happened.
  std::this_thread::sleep_for(fast_timing().watchlist_check_period * 5);
  EXPECT_FALSE(stdfs::exists(watchlist()));
}

TEST_F(MarketActor, AFileThatNoLongerReadsKeepsTheFollowedAssets) {
  // Hides the fixture's capture of the same name; the loop below reads this one.
  platform::log::Capture log;
  write_watchlist({ETH, {"ADA", std::nullopt}});
  start();
  wait_for([](const auto& s) { return s.assets.size() == 2; }, "the file's assets");

  // A slip in a hand edit: the list stays, and nothing is written over the file.
  const std::string broken = R"([{"symbol": "ETH"}, {"symbol": "ADA",}])";
  {
    // The stream is a temporary, so it is flushed and closed at the end of the statement. The
    // bytes are then on disk before the time is changed below.
    std::ofstream(watchlist(), std::ios::binary | std::ios::trunc) << broken;
  }
  // Moves the time an hour ahead, so the edit differs from the last seen state even if both writes
  // fell into one tick of the file clock.
  stdfs::last_write_time(watchlist(), stdfs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : log.records())
      if (r.message.find("could not be read, keeping the followed assets") != std::string::npos) return true;
    return false;
  }));
  // The log line shows that the broken file has been looked at, so the unchanged list is the
  // result of that check and not of a check still to come.
  EXPECT_EQ(symbols_of(snapshots.get()), (std::vector<std::string>{"ETH", "ADA"}));
  EXPECT_EQ(platform::fs::read_file(watchlist()).value_or("?"), broken);

  // The next save keeps the user's bytes beside the new file.
  send(Remove{"ETH"});
  wait_for([](const auto& s) { return s.assets.size() == 1; }, "ETH removed");
  EXPECT_TRUE(eventually([&] { return stdfs::exists(stdfs::path(watchlist().string() + ".unreadable")); }));
  EXPECT_EQ(platform::fs::read_file(watchlist().string() + ".unreadable").value_or("?"), broken);
  EXPECT_EQ(platform::fs::read_file(watchlist()).value_or("?"), market::watchlist_json({{"ADA", std::nullopt}}));

  // Mended, it is followed again.
  write_watchlist({{"DOT", std::nullopt}});
  // The size alone would not do: the list already has one entry, ADA, before the mended file is
  // read.
  auto snapshot = wait_for([](const auto& s) { return s.assets.size() == 1 && s.assets[0].symbol == "DOT"; },
                           "the mended file");
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"DOT"}));
}

TEST_F(MarketActor, GateStatusTransitionsAndTheirEvents) {
  write_watchlist({{"GT", std::nullopt}});
  // Builds the 400 answer that Gate gives for an unknown coin or pair; the label tells the two
  // apart. The doubled braces are literal ones for the formatter.
  const auto invalid = [](const char* label) {
    return fakes::Reply::json(fmt::format(R"({{"label":"{}","message":"not found"}})", label), 400);
  };
  const auto closed = fakes::Reply::json(R"({"delisted":false,"deposit_disabled":true})");
  // Trace of the checks: the 1st finds no coin, the 2nd fails with 503, and neither asks for the
  // pair. The 3rd and 4th find the coin but no pair, the 5th an untradable pair, the 6th a
  // tradable one. That uses all four pair answers, with the last coin answer repeating from the
  // 3rd check on.
  http.route("GET", "/gate/spot/currencies/GT",
             {invalid("INVALID_CURRENCY"), fakes::Reply::text("busy", 503), closed});
  http.route("GET", "/gate/spot/currency_pairs/GT_USDT",
             {invalid("INVALID_CURRENCY_PAIR"), invalid("INVALID_CURRENCY_PAIR"),
              fakes::Reply::json(R"({"trade_status":"untradable","buy_start":0})"),
              fakes::Reply::json(R"({"trade_status":"tradable","buy_start":0})")});
  auto timing = fast_timing();
  // The event text prints the period in whole seconds, so 30 ms appears as "every 0 s" below.
  timing.listing_check_period = 30ms;
  start(timing);

  auto snapshot = wait_for(
      [](const auto& s) {
        return !s.assets.empty() && s.assets[0].gate == tolvane_core::listings::GateListing{tolvane_core::listings::PairTrading{}};
      },
      "the pair trading");
  // Newest first. The repeated "coin added" answer logs nothing, and the
  // failed check neither logs an event nor changes the status.
  EXPECT_EQ(listing_events(snapshot), (std::vector<std::string>{
                                          "GT: Gate trades the USDT pair (was: Gate: pair added)",
                                          "GT: Gate added the USDT pair, trading not open yet (was: Gate: coin added)",
                                          "GT: Gate added the coin, deposits closed, no USDT pair yet (was: not on Gate)",
                                          "GT: Gate does not list the coin; checking every 0 s",
                                      }));
  EXPECT_TRUE(log.contains(Level::Warn,
                           fmt::format("Gate listing check for GT failed: HTTP status server error (503 Service "
                                       "Unavailable) for url ({})",
                                       http.url("/gate/spot/currencies/GT"))));

  // A trading pair is never asked about again.
  const std::size_t asked = requests_to(http, "/gate/spot/currencies/GT");
  // One answer without the coin, one failure, and four checks that went on to the pair make six.
  EXPECT_EQ(asked, 6u);
  // Ten periods would be enough for about ten more checks if the polling had not ended with the
  // trading pair.
  std::this_thread::sleep_for(timing.listing_check_period * 10);
  EXPECT_EQ(requests_to(http, "/gate/spot/currencies/GT"), asked);
}

TEST_F(MarketActor, ItsHttpClientHasATotalTimeOut) {
  write_watchlist({SOL});
  // The answer comes far later than the 200 ms limit set below, so the client has to give up
  // first.
  http.route("GET", "/gate/spot/currencies/SOL", fakes::Reply::json("{}").after(30s));
  auto timing = fast_timing();
  timing.http_timeout = 200ms;
  start(timing);
  // The text of the reason is checked as well, since a refused connection or a bad answer would
  // also log a failed check.
  EXPECT_TRUE(eventually([&] {
    for (const auto& record : log.records()) {
      if (record.level == Level::Warn && record.message.starts_with("Gate listing check for SOL failed: ") &&
          record.message.find("operation timed out") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(MarketActor, StatusEventsReachEveryAssetAndLaterOnes) {
  write_watchlist({SOL, ETH});
  start();
  // Binance is sent first and OKX second, so with the newest event first OKX is expected at
  // position 0. Bybit gets no event and has to remain in its initial Connecting state.
  scripted.send(feeds::StatusEvent{feeds::FeedStatus::Connected, Venue::Binance});
  scripted.send(feeds::StatusEvent{feeds::FeedStatus::Disconnected, Venue::Okx});

  // The count of exactly two also catches an event that is recorded twice for an asset.
  const auto connected_view = [](const model::MarketSnapshot& s) {
    return row(s, Venue::Binance).connection == feeds::FeedStatus::Connected &&
           row(s, Venue::Okx).connection == feeds::FeedStatus::Disconnected &&
           row(s, Venue::Bybit).connection == feeds::FeedStatus::Connecting && count_kind(s, EventKind::Connection) == 2;
  };
  for (const char* symbol : {"SOL", "ETH"}) {
    send(Select{symbol});
    auto snapshot = wait_for([&](const auto& s) { return s.selected == symbol && connected_view(s); }, symbol);
    EXPECT_EQ(snapshot.detail.events.at(0).text, "OKX disconnected, reconnecting");
    EXPECT_EQ(snapshot.detail.events.at(1).text, "Binance connected");
  }

  // NEW is added after both events were sent. It still has to show the same connection states and
  // the same two events, so they cannot be kept for the then followed assets alone.
  send(Add{"new"});
  auto snapshot = wait_for([&](const auto& s) { return s.selected == "NEW" && connected_view(s); }, "NEW");
  EXPECT_EQ(snapshot.detail.events.at(0).text, "OKX disconnected, reconnecting");
  EXPECT_EQ(snapshot.detail.events.at(1).text, "Binance connected");
}

TEST_F(MarketActor, QuotesGoToTheirAssetOnly) {
  write_watchlist({SOL, ETH});
  start();
  market::SymbolList followed;
  // The assignment inside the predicate keeps the very list that passed the size check. Its
  // handles are used later to send quotes, even after ETH is removed.
  ASSERT_TRUE(eventually([&] { return (followed = scripted.symbols()).size() == 2; }));
  for (Venue venue : {Venue::Binance, Venue::Bybit, Venue::Okx}) {
    scripted.send(feeds::StatusEvent{feeds::FeedStatus::Connected, venue});
  }

  // XRP is not followed. Its quote goes first, so once the SOL quote behind it is visible, this
  // one has been handled too and the list can be checked for side effects.
  scripted.send(quote(Venue::Binance, feeds::make_symbol("XRP"), 0.5));
  // By content, not only by the shared text.
  scripted.send(quote(Venue::Binance, feeds::make_symbol("SOL"), 150.0));
  auto snapshot = wait_for([](const auto& s) { return row(s, Venue::Binance).bid == 150.0; }, "SOL's quote");
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"SOL", "ETH"}));

  send(Select{"ETH"});
  snapshot = wait_for([](const auto& s) { return s.selected == "ETH"; }, "ETH selected");
  // The Binance bid of 150 belongs to SOL and must not show up under ETH.
  EXPECT_EQ(row(snapshot, Venue::Binance).bid, std::nullopt);
  scripted.send(quote(Venue::Bybit, followed[1], 3000.0));
  wait_for([](const auto& s) { return row(s, Venue::Bybit).bid == 3000.0; }, "ETH's quote");

  // A symbol no longer followed: its quote is dropped.
  send(Remove{"ETH"});
  wait_for([](const auto& s) { return s.assets.size() == 1; }, "ETH removed");
  // Order matters: the quote for the removed ETH is sent before one for SOL on another venue. When
  // 151 is visible the first has been handled, so the empty Bybit bid proves that it was dropped.
  scripted.send(quote(Venue::Bybit, followed[1], 3100.0));
  scripted.send(quote(Venue::Okx, followed[0], 151.0));
  snapshot = wait_for([](const auto& s) { return row(s, Venue::Okx).bid == 151.0; }, "SOL's second quote");
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"SOL"}));
  EXPECT_EQ(row(snapshot, Venue::Bybit).bid, std::nullopt);
}

// Matches the wording of the late message only, so "Jupiter quoting again" is not counted.
std::vector<std::string> late_lines(const platform::log::Capture& log) {
  std::vector<std::string> out;
  for (const auto& record : log.records()) {
    if (record.message.find(" is late: ") != std::string::npos) out.push_back(record.message);
  }
  return out;
}

// The aggregator's quote route for one token: 1 token for 100 USDT and
// 99.5 USDT back for it, or amounts of 0 (no usable quote) while `answering`
// is off, which leaves the poller connected but silent.
void serve_round_trips(fakes::HttpServer& http, std::shared_ptr<std::atomic<bool>> answering) {
  // The handler holds its own share of the flag, so the flag lives as long as the route does. It
  // is atomic because the test flips it while requests are being answered.
  http.route_handler("GET", "/jup/swap/v1/quote", [answering](const fakes::RecordedRequest& request) {
    const bool buying = request.param("inputMint") == feeds::jupiter::USDT_MINT;
    // The direction follows from the input mint. Spending USDT returns 1000000000 units, which is
    // 1 token at 9 decimals; selling that returns 99500000 units, 99.5 USDT at 6 decimals. The
    // poller thus arrives at an ask of 100 and a bid of 99.5.
    const char* amount = !answering->load() ? "0" : buying ? "1000000000" : "99500000";
    return fakes::Reply::json(fmt::format(R"({{"outAmount":"{}"}})", amount));
  });
}

// Hands the price poller's events on to the actor, holding back what follows
// its first quote until a snapshot has shown that quote while the venue was
// still Connecting: the late check then surely runs between the quote and the
// Connected, as it does whenever the machine is slow to deliver the second.
boost::asio::awaitable<void> relay_holding_after_first_quote(rt::Receiver<feeds::FeedEvent> from,
                                                             rt::Sender<feeds::FeedEvent> to,
                                                             rt::WatchReceiver<model::MarketSnapshot> snapshots) {
  // The hold applies to the first quote only; afterwards events pass straight through. The channel
  // ends are taken by value because the coroutine runs detached and outlives the call that starts
  // it.
  bool held = false;
  for (;;) {
    std::optional<feeds::FeedEvent> event = co_await from.recv();
    if (!event) co_return;
    // Has to be read before the event is moved into the channel on the next line.
    const bool quote = std::holds_alternative<feeds::QuoteEvent>(*event);
    auto sent = co_await to.send(std::move(*event));
    if (!sent) co_return;
    if (!quote || held) continue;
    held = true;
    // Looks at the current snapshot before waiting for a change, so a state that is already
    // published is not missed. If the snapshots close, the relay ends rather than waiting for
    // good.
    for (;;) {
      const model::MarketSnapshot snapshot = snapshots.get();
      const auto& jupiter = row(snapshot, Venue::Jupiter);
      if (jupiter.bid && jupiter.connection == feeds::FeedStatus::Connecting) break;
      auto changed = co_await snapshots.changed();
      if (!changed) co_return;
    }
  }
}

TEST_F(MarketActor, TheRealPollerIsNotLateAtStartButIsAfterARealGap) {
  write_watchlist({SOL});
  auto answering = std::make_shared<std::atomic<bool>>(true);
  serve_round_trips(http, answering);
  // A round every 100 ms that the budget never refuses, and a freshness limit
  // of 2 s for the aggregator instead of 15 s.
  tolvane_core::jupiter::JupiterOptions options;
  options.rpm = 1'000'000;
  options.base_url = http.url("/jup");
  options.timing.min_quote_interval = 100ms;
  // Replaces the client before the start. The engine settings below are derived from its quote
  // interval, so they have to be built again after it.
  jupiter = tolvane_core::jupiter::JupiterClient::create(std::move(options));
  engine_settings = tolvane_core::engine::EngineSettings::start_up(jupiter->quote_interval());
  // Set after `start_up`, whose assignment would otherwise overwrite it.
  engine_settings->stale_after = 2s;

  market::MarketOptions market_options;
  market_options.timing = fast_timing();
  market_options.watchlist_file = watchlist();
  market_options.gate_api_url = http.url("/gate");
  // No exchange feed is started here, so Jupiter is the only source of events. The poller writes
  // to a channel of its own, and the relay passes its events on to the actor's port.
  market_options.start_feeds = [this](market::FeedPorts ports) {
    auto [poller_tx, poller_rx] = rt::channel<feeds::FeedEvent>(market::FEED_EVENT_CAPACITY);
    boost::asio::co_spawn(ports.executor,
                          relay_holding_after_first_quote(std::move(poller_rx), std::move(ports.events), snapshots),
                          boost::asio::detached);
    boost::asio::co_spawn(ports.executor,
                          feeds::jupiter::poll_jupiter_prices(ports.jupiter, std::move(ports.tokens),
                                                              std::move(poller_tx)),
                          boost::asio::detached);
  };
  start_with(std::move(market_options));

  // The first seconds: until the poller is connected and a few more late
  // checks have run on its quotes.
  const auto connected = wait_for(
      [](const auto& s) {
        // Both conditions are needed: thanks to the relay the quote is visible before the
        // connection is.
        return row(s, Venue::Jupiter).connection == feeds::FeedStatus::Connected && row(s, Venue::Jupiter).bid;
      },
      "Jupiter connected with a quote");
  EXPECT_EQ(row(connected, Venue::Jupiter).bid, 99.5);
  EXPECT_EQ(row(connected, Venue::Jupiter).ask, 100.0);
  // Counting from the version at this moment makes the five snapshots new ones, each published
  // after the connection was seen.
  const auto from = snapshots.version();
  wait_for([&](const auto&) { return snapshots.version() >= from + 5; }, "five more snapshots");
  // Comparing with an empty list prints the unexpected lines on failure.
  EXPECT_EQ(late_lines(log), std::vector<std::string>{});
  EXPECT_EQ(count_kind(snapshots.get(), EventKind::Stale), 0u);
  EXPECT_TRUE(log.contains(Level::Info, "Jupiter connected"));

  // A real gap: the poller stays connected but quotes nothing.
  answering->store(false);
  const std::string late = "Jupiter is late: no quote for 2.0s";
  auto snapshot = wait_for([&](const auto& s) { return count_kind(s, EventKind::Stale) == 1; }, late);
  EXPECT_EQ(snapshot.detail.events.at(0).text, late);
  // Being late is separate from the connection: the venue stays Connected while its quotes are
  // missing.
  EXPECT_EQ(row(snapshot, Venue::Jupiter).connection, feeds::FeedStatus::Connected);
  EXPECT_EQ(late_lines(log), std::vector<std::string>{late});

  answering->store(true);
  // The recovery is recorded under the same kind as the gap, so the count goes from one to two.
  snapshot = wait_for([&](const auto& s) { return count_kind(s, EventKind::Stale) == 2; }, "quoting again");
  EXPECT_EQ(snapshot.detail.events.at(0).text, "Jupiter quoting again");
}

TEST_F(MarketActor, SaveFailureShowsInTheErrorLine) {
  // A plain file in the place of the parent folder makes creating that folder fail.
  ASSERT_TRUE(platform::fs::write_file_atomic(dir() / "blocker", "not a folder"));
  watchlist_file = dir() / "blocker" / "watchlist.json";
  start();
  wait_for([](const auto& s) { return s.assets.size() == 1; }, "the default list");
  send(Remove{"SOL"});
  auto snapshot = wait_for([](const auto& s) { return s.error.has_value(); }, "the error line");
  EXPECT_TRUE(snapshot.error->starts_with("could not save the watchlist: could not create the folder "))
      << *snapshot.error;
  // The remove stays in effect in memory although it could not be saved.
  EXPECT_TRUE(snapshot.assets.empty());
}

// What another process's save does: its change applied to the file under the
// lock, from a list and a stamp that may be stale.
void another_process_saves(const stdfs::path& file, const market::WatchlistChange& change) {
  // The empty list and the missing stamp stand for a process that knows nothing current. A failed
  // ASSERT leaves only this helper, so the calling test goes on after it.
  auto update = market::update_watchlist(file, {}, std::nullopt, change);
  ASSERT_TRUE(update) << update.error().full();
}

std::vector<std::string> symbols_in(const std::vector<Asset>& assets) {
  std::vector<std::string> out;
  for (const Asset& asset : assets) out.push_back(asset.symbol);
  return out;
}

TEST_F(MarketActor, ItsSavesKeepWhatAnotherProcessSavedMeanwhile) {
  write_watchlist({SOL});
  auto timing = fast_timing();
  timing.watchlist_check_period = std::chrono::hours(1);  // the first check only: this process never reloads
  start(timing);
  wait_for([](const auto& s) { return s.assets.size() == 1; }, "SOL");

  // With the reload check an hour away, the actor can learn of ETH only through its own next save.
  another_process_saves(watchlist(), market::add_to_watchlist(ETH));
  send(Add{"btc"});
  // The list goes from one entry to three with a single add, because the save takes in ETH as
  // well.
  auto snapshot = wait_for([](const auto& s) { return s.assets.size() == 3; }, "the merged list");
  // The list shown is the file's, in the file's order.
  const std::vector<std::string> shown = symbols_of(snapshot);
  // A list built from memory would have BTC right after SOL. ETH in between shows that the order
  // comes from the file.
  EXPECT_EQ(shown, (std::vector<std::string>{"SOL", "ETH", "BTC"}));
  EXPECT_EQ(snapshot.selected, "BTC");
  EXPECT_EQ(snapshot.error, std::nullopt);
  EXPECT_EQ(symbols_in(market::load_watchlist(watchlist())), (std::vector<std::string>{"SOL", "ETH", "BTC"}));
  EXPECT_EQ(texts_of(scripted.symbols()), shown);

  // A remove stays a remove, and keeps the other process's add too.
  another_process_saves(watchlist(), market::add_to_watchlist({"ADA", std::nullopt}));
  send(Remove{"SOL"});
  // One asset leaves and one arrives, so the size is three before and after; the first symbol
  // tells the states apart.
  snapshot = wait_for([](const auto& s) { return s.assets.size() == 3 && s.assets.front().symbol != "SOL"; },
                      "SOL removed, ADA followed");
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"ETH", "BTC", "ADA"}));
  EXPECT_EQ(symbols_in(market::load_watchlist(watchlist())), (std::vector<std::string>{"ETH", "BTC", "ADA"}));
  EXPECT_EQ(texts_of(scripted.symbols()), symbols_of(snapshot));
}

TEST_F(MarketActor, AnAddIsNotUndoneByAnotherProcessSavingRightAfterIt) {
  write_watchlist({SOL});
  search_answers("BTC", token_reply("BTC", BITCOIN));
  start();
  wait_for([](const auto& s) { return s.assets.size() == 1; }, "SOL");
  send(Add{"btc"});
  // Waits for the file and not for the snapshot, so the other process's save surely comes after
  // this one.
  ASSERT_TRUE(eventually([&] { return symbols_in(market::load_watchlist(watchlist())).size() == 2; }));
  // The other process's list is older than this add.
  another_process_saves(watchlist(), market::add_to_watchlist(ETH));

  auto snapshot = wait_for([](const auto& s) { return s.assets.size() == 3; }, "ETH followed");
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"SOL", "BTC", "ETH"}));
  // Several reload checks later BTC is still there, in the file too.
  std::this_thread::sleep_for(fast_timing().watchlist_check_period * 5);
  EXPECT_EQ(symbols_of(snapshots.get()), (std::vector<std::string>{"SOL", "BTC", "ETH"}));
  EXPECT_EQ(market::load_watchlist(watchlist()), (std::vector<Asset>{SOL, {"BTC", BITCOIN}, ETH}));
}

TEST_F(MarketActor, NoticesAReplacementThatKeptTheModificationTime) {
  write_watchlist({SOL});
  start();
  wait_for([](const auto& s) { return s.assets.size() == 1; }, "SOL");
  const auto time = stdfs::last_write_time(watchlist());
  // Another save within the same tick of the file system's clock.
  ASSERT_TRUE(market::save_watchlist(watchlist(), {SOL, ETH}));
  // Puts the old time back, so a reload check that compared modification times alone would see no
  // change.
  stdfs::last_write_time(watchlist(), time);
  auto snapshot = wait_for([](const auto& s) { return s.assets.size() == 2; }, "ETH followed");
  EXPECT_EQ(symbols_of(snapshot), (std::vector<std::string>{"SOL", "ETH"}));
}

TEST_F(MarketActor, EveryFailedSaveIsCountedShownAndLogged) {
  // A folder where the file should be: no save can replace it, root or not.
  stdfs::create_directories(watchlist() / "inside");
  start();
  wait_for([](const auto& s) { return s.assets.size() == 1; }, "the default list");
  const std::string failure = "could not save the watchlist: could not replace " + watchlist().string() + ": Is a directory";

  // Every command here changes the list, so each one leads to a save attempt: two adds, then the
  // removal of both.
  const market::MarketCmd commands[] = {Add{"btc"}, Add{"eth"}, Remove{"BTC"}, Remove{"ETH"}};
  for (std::uint64_t i = 0; i < std::size(commands); ++i) {
    SCOPED_TRACE(fmt::format("command {}", i));
    send(commands[i]);
    // The message is the same for all four failures, so the counter is what shows that this
    // command's save has failed, and not just an earlier one.
    auto snapshot = wait_for([&](const auto& s) { return s.save_failures == i + 1 && !s.adding; }, "the failure");
    EXPECT_EQ(snapshot.error, failure);
    EXPECT_EQ(snapshot.save_failure, failure);
  }
  std::size_t logged = 0;
  // The condition adds 1 for a matching record and 0 for any other.
  for (const auto& record : log.records()) logged += record.level == Level::Warn && record.message == failure;
  EXPECT_EQ(logged, std::size(commands));
  EXPECT_TRUE(stdfs::is_directory(watchlist() / "inside"));
}

TEST_F(MarketActor, PublishesASnapshotEveryPeriodWithoutBursts) {
  auto timing = fast_timing();
  timing.snapshot_period = 20ms;
  start(timing);
  ASSERT_TRUE(eventually([&] { return snapshots.version() >= 1; }));
  // The clock is read before the first version here and after the last one below. The measured
  // time thus covers the whole counted span, and a slow machine can only loosen the limit.
  const auto from = std::chrono::steady_clock::now();
  const auto first = snapshots.version();
  ASSERT_TRUE(eventually([&] { return snapshots.version() >= first + 10; }));
  std::this_thread::sleep_for(100ms);
  const auto published = snapshots.version() - first;
  // For example, 300 ms at a period of 20 ms allows 15 snapshots, and 2 more for the edges of the
  // span.
  const auto elapsed = std::chrono::steady_clock::now() - from;
  // Late ticks are skipped, never caught up: never more than the grid allows.
  EXPECT_LE(published, static_cast<std::uint64_t>(elapsed / timing.snapshot_period) + 2);
}

TEST_F(MarketActor, TheFirstSnapshotComesAtOnce) {
  write_watchlist({SOL});
  auto timing = fast_timing();
  // The next periodic snapshot is an hour away, so whatever the test sees has to come from the one
  // published at the start.
  timing.snapshot_period = std::chrono::hours(1);
  start(timing);
  auto snapshot = wait_for([](const auto& s) { return !s.assets.empty(); }, "the first snapshot");
  // Version 1 already holds the assets, so no empty snapshot was published ahead of it.
  EXPECT_EQ(snapshots.version(), 1u);
  EXPECT_EQ(snapshot.selected, "SOL");
}

TEST_F(MarketActor, StopsWhenTheCommandChannelCloses) {
  start();
  wait_for([](const auto& s) { return !s.assets.empty(); }, "running");
  stop();
  EXPECT_TRUE(stopped());
  // Closing the commands has to pass through to every channel the actor feeds, or the feeds and
  // the readers of snapshots would wait on for good.
  EXPECT_TRUE(scripted.ports().symbols.is_closed()) << "the feeds see the end";
  EXPECT_TRUE(scripted.ports().tokens.is_closed());
  EXPECT_TRUE(snapshots.is_closed());
}

TEST_F(MarketActor, StopsWhenEveryFeedHasEnded) {
  start();
  wait_for([](const auto& s) { return !s.assets.empty(); }, "running");
  // The end comes from the feed side here. The actor has to stop by itself and close the command
  // channel, so that senders notice it is gone.
  scripted.close();
  EXPECT_TRUE(eventually([this] { return stopped(); }));
  EXPECT_TRUE(commands.is_closed());
  EXPECT_TRUE(snapshots.is_closed());
}

}  // namespace
