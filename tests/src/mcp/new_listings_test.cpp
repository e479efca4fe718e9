/*
 * Follows the new listings tool from its JSON arguments to its answer. Arguments become a filter,
 * the filter picks rows from a scan snapshot, and each picked row is turned into JSON with rounded
 * figures. The last tests run the whole tool as a coroutine on a private io_context, where
 * snapshots arrive through a watch channel. There the tool has to wait for the first finished
 * scan, or give up with an error once its time is over.
 */
#include "src/mcp/new_listings.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "omnera/mcp/protocol.hpp"

namespace tolvane::mcp {
namespace {

using namespace std::chrono_literals;
using omnera::mcp::compact_text;
using tolvane_core::scanner::BestEdge;
using tolvane_core::scanner::ExchangeListing;
using tolvane_core::scanner::ListingExchange;
using tolvane_core::scanner::NewListing;
using tolvane_core::scanner::ScanSnapshot;

// Bad arguments never raise an error; they fall back to the defaults. A whole limit is clamped to
// 1 to 100, so 0 becomes 1 and 150 becomes 100, but a negative one gives 20. A number written with
// a fraction is refused even when whole, as with 5.0. The min_score of 9223372036854775808 is one
// above the largest signed 64-bit value and is ignored.
TEST(ListingFilter, Table) {
  struct Row {
    const char* arguments;
    ListingFilter filter;
  };
  const Row rows[] = {
      {"null", {20, std::nullopt, false}},
      {"[]", {20, std::nullopt, false}},
      {"{}", {20, std::nullopt, false}},
      {R"({"limit":7})", {7, std::nullopt, false}},
      {R"({"limit":0})", {1, std::nullopt, false}},
      {R"({"limit":150})", {100, std::nullopt, false}},
      {R"({"limit":18446744073709551615})", {100, std::nullopt, false}},
      {R"({"limit":-3})", {20, std::nullopt, false}},
      {R"({"limit":2.5})", {20, std::nullopt, false}},
      {R"({"limit":5.0})", {20, std::nullopt, false}},
      {R"({"limit":"5"})", {20, std::nullopt, false}},
      {R"({"limit":null})", {20, std::nullopt, false}},
      {R"({"min_score":3})", {20, 3, false}},
      {R"({"min_score":-1})", {20, -1, false}},
      {R"({"min_score":2.5})", {20, std::nullopt, false}},
      {R"({"min_score":"3"})", {20, std::nullopt, false}},
      {R"({"min_score":9223372036854775808})", {20, std::nullopt, false}},
      {R"({"fresh_only":true})", {20, std::nullopt, true}},
      {R"({"fresh_only":"true"})", {20, std::nullopt, false}},
      {R"({"fresh_only":1})", {20, std::nullopt, false}},
      {R"({"limit":5,"min_score":4,"fresh_only":false,"other":1})", {5, 4, false}},
  };
  for (const Row& row : rows) EXPECT_EQ(listing_filter(Json::parse(row.arguments)), row.filter) << row.arguments;
}

// The figures are chosen to make rounding visible: 7.25 becomes 7.3, 12.345 becomes 12.35 and
// 12345.5 becomes 12346.0. The second exchange has no figures, so its entry shrinks to the name.
NewListing full_row() {
  return NewListing{
      .symbol = "ZORA",
      .name = "Zora",
      .listed = "05 Mar 14:30",
      .age = "3 h ago",
      .listed_at = 1'700'000'000,
      .trades_on = {ExchangeListing{ListingExchange::Gate, 12345.5, 7.25},
                    ExchangeListing{ListingExchange::Okx, std::nullopt, std::nullopt}},
      .volume_usd = 12345.5,
      .change_24h_pct = 12.345,
      .spread_bps = 7.25,
      .best_edge = BestEdge{ListingExchange::Gate, ListingExchange::Mexc, 45.04, 29.96, std::nullopt},
      .market_cap_usd = 1'234'567.5,
      .holders = 4321,
      .binance_futures = true,
      .binance_alpha = false,
      .signals = {{"Listed on 2 exchanges", true}, {"Thin volume", false}},
      .score = 3,
      .new_since_start = true,
  };
}

// The net edge of 29.96 prints as 30.0 while "open" is false, because the flag is worked out from
// the unrounded value. Signals get a plus or minus sign from their flag, and listed_at does not
// appear in the answer.
TEST(ListingRows, FullRowWithRounding) {
  EXPECT_EQ(compact_text(listing_rows(full_row())),
            R"({"age":"3 h ago","best_edge":{"gross_bps":45.0,"net_bps":30.0,"open":false,"route":"Gate → MEXC",)"
            R"("suspect":false},"binance_alpha":false,"binance_futures":true,"change_24h_pct":12.35,"holders":4321,)"
            R"("listed":"05 Mar 14:30","market_cap_usd":1234568.0,"name":"Zora","new_since_start":true,"score":3,)"
            R"("signals":["+Listed on 2 exchanges","-Thin volume"],"spread_bps":7.3,"symbol":"ZORA",)"
            R"("trades_on":[{"exchange":"Gate","spread_bps":7.3,"volume_usd":12346.0},{"exchange":"OKX"}],)"
            R"("volume_usd":12346.0})");
}

// Missing figures drop out of the text, but empty strings, an empty signal list, false flags and a
// zero volume stay.
TEST(ListingRows, SparseRowKeepsItsName) {
  NewListing row{.symbol = "X", .name = "", .listed = "", .age = "in 2 d", .trades_on = {{ListingExchange::Mexc}}};
  EXPECT_EQ(compact_text(listing_rows(row)),
            R"({"age":"in 2 d","binance_alpha":false,"binance_futures":false,"listed":"","name":"",)"
            R"("new_since_start":false,"score":0,"signals":[],"symbol":"X","trades_on":[{"exchange":"MEXC"}],)"
            R"("volume_usd":0.0})");
}

TEST(ListingRows, EdgeFlags) {
  struct Row {
    BestEdge edge;
    bool open;
    bool suspect;
  };
  // An edge is open from a net of 30 bps upwards, provided nothing blocks it and it isn't suspect.
  // It turns suspect at a gross of 2000 bps: 1999.9 is still open, while 2000.0 is not, despite
  // its net of 1980.
  const Row rows[] = {
      {{ListingExchange::Gate, ListingExchange::Mexc, 50.0, 30.0, std::nullopt}, true, false},
      {{ListingExchange::Gate, ListingExchange::Mexc, 50.0, 29.96, std::nullopt}, false, false},
      {{ListingExchange::Gate, ListingExchange::Mexc, 90.0, 70.0, "Gate withdrawals closed"}, false, false},
      {{ListingExchange::Gate, ListingExchange::Mexc, 2000.0, 1980.0, std::nullopt}, false, true},
      {{ListingExchange::Gate, ListingExchange::Mexc, 1999.9, 1980.0, std::nullopt}, true, false},
  };
  for (const Row& row : rows) {
    NewListing listing = full_row();
    listing.best_edge = row.edge;
    const Json edge = listing_rows(listing)["best_edge"];
    EXPECT_EQ(edge["open"], row.open) << row.edge.net_bps;
    EXPECT_EQ(edge["suspect"], row.suspect) << row.edge.gross_bps;
    EXPECT_EQ(edge["blocked"], row.edge.blocked ? Json(*row.edge.blocked) : Json(nullptr));
  }
}

// Makes one row per pair of score and freshness, named T0, T1 and so on by position, so that the
// expected symbols show which rows were kept. Setting last_scan marks the scan as finished; the
// tool tests rely on that.
ScanSnapshot scan_of(std::vector<std::pair<int, bool>> score_fresh) {
  ScanSnapshot scan;
  scan.last_scan = "14:03:07";
  int n = 0;
  for (auto [score, fresh] : score_fresh) {
    scan.rows.push_back(NewListing{.symbol = fmt::format("T{}", n++), .trades_on = {{}}, .score = score,
                                   .new_since_start = fresh});
  }
  return scan;
}

std::vector<std::string> shown_symbols(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& row : answer["shown"]) out.push_back(row["symbol"]);
  return out;
}

// With a limit of 5 and a minimum of 4, T1 is skipped and T5 moves up. Cutting to five rows first
// would have left only four. Rows keep the scan's order and are not sorted by score, and the
// minimum itself passes, as T6 with -1 shows. The token count is that of the whole scan, so it
// stays 9 when nothing matches.
TEST(ListingsAnswer, FiltersComeBeforeTheLimit) {
  const ScanSnapshot scan = scan_of({{9, false}, {2, true}, {5, true}, {4, false}, {4, true}, {7, false},
                                     {-1, true}, {6, true}, {4, false}});
  using V = std::vector<std::string>;
  EXPECT_EQ(shown_symbols(listings_answer(scan, {5, 4, false})), (V{"T0", "T2", "T3", "T4", "T5"}));
  EXPECT_EQ(shown_symbols(listings_answer(scan, {2, std::nullopt, true})), (V{"T1", "T2"}));
  EXPECT_EQ(shown_symbols(listings_answer(scan, {20, -1, true})), (V{"T1", "T2", "T4", "T6", "T7"}));
  const Json none = listings_answer(scan, {20, 100, false});
  EXPECT_EQ(compact_text(none), R"({"last_scan":"14:03:07","shown":[],"tokens":9})");
}

TEST(ListingsAnswer, FailedSourcesOnlyWhenThereAreSome) {
  ScanSnapshot scan = scan_of({});
  scan.sources_failed = {"MEXC tickers: error sending request"};
  EXPECT_EQ(compact_text(listings_answer(scan, {})),
            R"({"last_scan":"14:03:07","shown":[],"sources_failed":["MEXC tickers: error sending request"],"tokens":0})");
}

// Holds what one tool call needs: an event loop, the scan channel and a state whose wait for the
// first scan is cut to 300 ms. The channel must be declared before the state, which takes its
// receiver from it.
struct Scanner {
  boost::asio::io_context context;
  std::pair<platform::rt::WatchSender<ScanSnapshot>, platform::rt::WatchReceiver<ScanSnapshot>> channel =
      platform::rt::watch_channel(ScanSnapshot{});
  McpState state{.snapshot_rx = {}, .scan_rx = channel.second, .market_cmd_tx = {},
                 .timing = {.first_scan_wait = 300ms}};

  // Publishes `scan` after `delay` on the test's context.
  void publish_after(std::chrono::milliseconds delay, ScanSnapshot scan) {
    // The handler holds a shared pointer to its own timer, since destroying the timer when this
    // method returns would cancel the wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(context, delay);
    timer->async_wait([this, timer, scan = std::move(scan)](auto) { (void)channel.first.send(scan); });
  }

  // Runs the tool to its end and returns its result with the time taken. The loop stops only when
  // no work is left, so a publish timer set for later than the answer would lengthen the measured
  // time.
  std::pair<ToolResult, std::chrono::milliseconds> call(Json arguments) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<ToolResult> result;
    boost::asio::co_spawn(context, new_listings(state, arguments), [&](std::exception_ptr e, ToolResult r) {
      // An exception from the coroutine is thrown again here and leaves through run(), so it fails
      // the test instead of leaving the result empty.
      if (e) std::rethrow_exception(e);
      result = std::move(r);
    });
    context.run();
    // After running out of work the context counts as stopped, and another run() would return at
    // once without this.
    context.restart();
    return {*result,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }
};

// The progress snapshot at 20 ms has a status but no finished scan, so it must not end the wait;
// the one at 60 ms does. Staying under 250 ms shows that the answer didn't come from the 300 ms
// limit.
TEST(NewListingsTool, AnswersOnceTheFirstScanCompletes) {
  Scanner s;
  ScanSnapshot progress;
  progress.status = "Finding MEXC listing dates: 25/80";
  s.publish_after(20ms, progress);
  s.publish_after(60ms, scan_of({{3, true}}));
  auto [result, took] = s.call(Json::object());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["tokens"], 1);
  EXPECT_LT(took, 250ms);
}

TEST(NewListingsTool, NoScanInTimeIsAnErrorWithTheStatus) {
  Scanner s;
  ScanSnapshot waiting;
  waiting.status = "Waiting for Binance's symbol list; retrying next scan";
  s.publish_after(10ms, waiting);
  // Null arguments are accepted and mean the defaults. The status that arrived during the wait
  // ends up in the error text but doesn't shorten the wait.
  auto [result, took] = s.call(nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "The first scan hasn't finished yet (Waiting for Binance's symbol list; retrying next scan). Try again in "
            "a minute.");
  EXPECT_GE(took, 300ms);
}

// With an empty status the message leaves out the parentheses altogether.
TEST(NewListingsTool, NoScanAndNoStatus) {
  Scanner s;
  (void)s.channel.first.send(ScanSnapshot{});
  auto [result, took] = s.call(nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "The first scan hasn't finished yet. Try again in a minute.");
}

// The snapshot is published before the call, so the tool must look at the current value first.
// Waiting for a change alone would run into the time limit.
TEST(NewListingsTool, AfterTheFirstScanItAnswersAtOnce) {
  Scanner s;
  (void)s.channel.first.send(scan_of({{1, false}, {2, false}}));
  auto [result, took] = s.call(Json{{"limit", 1}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["shown"].size(), 1u);
  EXPECT_LT(took, 200ms);
}

}  // namespace
}  // namespace tolvane::mcp
