/*
 * Drives Scanner::apply_scan with hand-made indexes and checks what it logs and publishes. A test
 * fills a SourceFixture, copies it into the scanner with load, and calls apply_scan with true for
 * a scan or false for a refresh between scans. Results show up in the event ring, newest first,
 * and in the snapshot that arrives through a watch channel. The scanner carries its memory of seen
 * tokens and earlier rows from one call to the next, so the order of calls within a test matters.
 */
#include "core/scanner/results.hpp"

#include <gtest/gtest.h>

#include "core/scanner/state.hpp"
#include "listing_fixture.hpp"

namespace tolvane_core::scanner {
namespace {

using namespace testing;
using std::chrono::seconds;
using std::chrono::system_clock;

// Lets tests use the same unix seconds for the scan time as for the listing dates.
system_clock::time_point at(std::int64_t unix) { return system_clock::time_point(seconds(unix)); }

class ApplyScan : public ::testing::Test {
 protected:
  // The sending end must be in place before a scan or status change publishes. The receiver's
  // version starts at 0 and goes up by one with each publication, which is how tests tell whether
  // anything was sent.
  ApplyScan() {
    auto [tx, rx] = platform::rt::watch_channel(ScanSnapshot{});
    scanner.scan_tx = std::move(tx);
    receiver = std::move(rx);
  }

  // Puts the fixture's indexes in place, as a scan that read them would.
  void load(const SourceFixture& f) {
    // Each index is replaced, not merged, so a token missing from f disappears at the next scan.
    // Later edits to f have no effect until load is called again. What the scanner remembers from
    // earlier scans is left alone.
    scanner.spot_bases = f.spot_bases;
    scanner.futures_bases = f.futures_bases;
    scanner.alpha_tokens = f.alpha_tokens;
    scanner.gate_pairs = f.gate_pairs;
    scanner.gate_tickers = f.gate_tickers;
    scanner.gate_currencies = f.gate_currencies;
    scanner.mexc_symbols = f.mexc_symbols;
    scanner.mexc_tickers = f.mexc_tickers;
    scanner.bybit_tickers = f.bybit_tickers;
    scanner.okx_tickers = f.okx_tickers;
    scanner.mexc_dates = f.mexc_dates;
  }

  // The texts of the events pushed since `before` events were in the ring,
  // oldest first.
  std::vector<std::string> new_events(std::size_t before) const {
    std::vector<std::string> out;
    // The newest event is at index 0, so the added ones are read from the back: growing from 3 to
    // 5 gives index 1, then 0. This relies on the ring still having room; once full, its size
    // stops growing and new events would not be counted.
    const std::size_t added = scanner.event_ring.size() - before;
    for (std::size_t i = added; i-- > 0;) out.push_back(scanner.event_ring[i].text);
    return out;
  }

  // The row of the last publication.
  NewListing published(std::string_view symbol) const {
    // The snapshot is kept in a local because row_of returns a pointer into its rows.
    const ScanSnapshot snapshot = receiver.get();
    const NewListing* row = row_of(snapshot.rows, symbol);
    EXPECT_NE(row, nullptr) << symbol;
    return row ? *row : NewListing{};
  }

  Scanner scanner;
  platform::rt::WatchReceiver<ScanSnapshot> receiver;
};

// Gate buys at 1.000 and MEXC sells at 1.020: an open edge of about 183 bps net.
void open_edge(SourceFixture& f, const std::string& base) {
  // Only one direction pays: Gate's bid of 0.990 is below MEXC's ask of 1.030. The event texts
  // show 198 bps gross, not 200, so the gap of 0.020 isn't measured against the 1.000 ask.
  f.gate(base, NOW - DAY, base + " Token").mexc(base, NOW - DAY);
  f.gate_tickers[base] = stats(50'000, 0.990, 1.000);
  f.mexc_tickers[base] = stats(50'000, 1.020, 1.030);
}

TEST_F(ApplyScan, NothingBeforeBinanceSpotIsKnown) {
  SourceFixture f;
  f.gate("XYZ", NOW - DAY);
  load(f);
  // With no spot list, every token would look absent from Binance. Both a scan and a refresh must
  // then do nothing, and `seen` stays unset rather than becoming an empty set.
  scanner.spot_bases.clear();
  scanner.apply_scan(true, at(NOW));
  scanner.apply_scan(false, at(NOW));
  EXPECT_EQ(receiver.version(), 0u);
  EXPECT_TRUE(scanner.event_ring.empty());
  EXPECT_FALSE(scanner.seen);
  EXPECT_TRUE(scanner.previous_rows.empty());
}

TEST_F(ApplyScan, FirstScanReportsCountAndOpenEdgesOnly) {
  SourceFixture f;
  open_edge(f, "AAA");
  open_edge(f, "BBB");
  f.gate("CCC", NOW - DAY).gate("DDD", NOW - HOUR);
  load(f);
  scanner.apply_scan(true, at(NOW));

  // One summary and two edges. The summary is at the front, so it was pushed last. AAA and BBB
  // trade on both exchanges but count once each, which makes four tokens.
  ASSERT_EQ(scanner.event_ring.size(), 3u);
  EXPECT_EQ(scanner.event_ring.front().kind, EventKind::Listing);
  EXPECT_EQ(scanner.event_ring.front().text,
            "First scan: 4 tokens listed on Gate or MEXC in the last 30 days are not on Binance spot");
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(scanner.event_ring[i].kind, EventKind::Edge);
    EXPECT_TRUE(scanner.event_ring[i].text.ends_with(": buy on Gate, sell on MEXC: +183 bps net (+198 bps gross)"))
        << scanner.event_ring[i].text;
  }
  const ScanSnapshot snapshot = receiver.get();
  EXPECT_EQ(receiver.version(), 1u);
  EXPECT_EQ(snapshot.rows.size(), 4u);
  // The first scan is the baseline, so none of its tokens is marked new.
  for (const NewListing& row : snapshot.rows) EXPECT_FALSE(row.new_since_start) << row.symbol;
  EXPECT_EQ(snapshot.events, collect_events(scanner.event_ring));
  EXPECT_EQ(scanner.seen->size(), 4u);
}

TEST_F(ApplyScan, LaterScanAnnouncesNewTokensAndRefreshesKeepThem) {
  SourceFixture f;
  f.gate("OLD", NOW - DAY);
  load(f);
  scanner.apply_scan(true, at(NOW));

  f.mexc("NEW", NOW - 2 * HOUR);
  f.gate("SOON", NOW + 5 * HOUR, "Soon Token");
  load(f);
  std::size_t before = scanner.event_ring.size();
  scanner.apply_scan(true, at(NOW));
  const std::vector<std::string> texts = new_events(before);
  ASSERT_EQ(texts.size(), 2u);
  // The two events are looked up by text, so their order doesn't matter. A start time in the past
  // reads "listed 2 h ago", one in the future "opens in 5 h".
  EXPECT_TRUE(std::ranges::count(texts, "NEW (): new on MEXC, listed 2 h ago, $0 vol, score -1"));
  EXPECT_TRUE(std::ranges::count(texts, "SOON (Soon Token): new on Gate, opens in 5 h, $0 vol, score 0"));
  EXPECT_TRUE(published("NEW").new_since_start);
  EXPECT_TRUE(published("SOON").new_since_start);
  EXPECT_FALSE(published("OLD").new_since_start);

  // A refresh an hour later: ages advance, nothing is logged, marks stay.
  before = scanner.event_ring.size();
  const std::uint64_t version = receiver.version();
  // NEW was listed two hours before NOW, so an hour later it must read "3 h ago". A refresh
  // publishes once more even though it logs nothing.
  scanner.apply_scan(false, at(NOW + HOUR));
  EXPECT_EQ(scanner.event_ring.size(), before);
  EXPECT_EQ(receiver.version(), version + 1);
  EXPECT_EQ(published("NEW").age, "3 h ago");
  EXPECT_TRUE(published("NEW").new_since_start);
  EXPECT_EQ(receiver.get().events, collect_events(scanner.event_ring));
}

TEST_F(ApplyScan, TokenThatLeavesAndReturnsIsNotNewAgain) {
  SourceFixture f;
  f.gate("OLD", NOW - DAY);
  load(f);
  scanner.apply_scan(true, at(NOW));
  f.gate("BACK", NOW - HOUR);
  load(f);
  scanner.apply_scan(true, at(NOW));
  EXPECT_TRUE(published("BACK").new_since_start);
  SourceFixture without;
  without.gate("OLD", NOW - DAY);
  load(without);
  scanner.apply_scan(true, at(NOW));
  load(f);
  const std::size_t before = scanner.event_ring.size();
  scanner.apply_scan(true, at(NOW));
  // The token was remembered while it was gone, so its return is neither logged nor marked, and
  // the mark from its first appearance isn't restored.
  EXPECT_FALSE(published("BACK").new_since_start);
  EXPECT_TRUE(new_events(before).empty());
}

TEST_F(ApplyScan, EdgeEventsFollowTheOpenRoute) {
  SourceFixture f;
  open_edge(f, "XYZ");
  load(f);
  scanner.apply_scan(true, at(NOW));
  std::size_t before = scanner.event_ring.size();
  scanner.apply_scan(true, at(NOW));  // same route, still open
  EXPECT_TRUE(new_events(before).empty());

  // The route flips while open: a new edge, no closed one.
  f.gate_tickers["XYZ"] = stats(50'000, 1.040, 1.050);
  load(f);
  before = scanner.event_ring.size();
  // Gate's bid of 1.040 now beats MEXC's ask of 1.030, while Gate's ask of 1.050 is above MEXC's
  // bid of 1.020, so only the reverse route is left.
  scanner.apply_scan(true, at(NOW));
  std::vector<std::string> texts = new_events(before);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("XYZ: buy on MEXC, sell on Gate: +")) << texts[0];
  EXPECT_EQ(scanner.event_ring.front().kind, EventKind::Edge);

  // Gate's deposits close: the edge is blocked, so it closed.
  f.gate_currencies["XYZ"] = currency("XYZ");
  f.gate_currencies["XYZ"].deposit_disabled = true;
  load(f);
  before = scanner.event_ring.size();
  // Selling on Gate means depositing there, so the disabled deposits block this route although the
  // prices haven't changed.
  scanner.apply_scan(true, at(NOW));
  texts = new_events(before);
  EXPECT_EQ(texts, (std::vector<std::string>{"XYZ: MEXC \u2192 Gate edge closed"}));

  // A token that leaves the rows gives no edge event.
  open_edge(f, "GONE");
  load(f);
  scanner.apply_scan(true, at(NOW));
  // open_edge added GONE last, so pop_back removes exactly its pair and its symbol. Its tickers
  // stay behind, and they alone don't make a row.
  SourceFixture without = f;
  without.gate_pairs.pop_back();
  without.mexc_symbols.pop_back();
  load(without);
  before = scanner.event_ring.size();
  scanner.apply_scan(true, at(NOW));
  EXPECT_TRUE(new_events(before).empty());
}

TEST_F(ApplyScan, BinanceFlagsAndSpotListing) {
  SourceFixture f;
  f.gate("FUT", NOW - DAY).gate("ALP", NOW - DAY).gate("SPOT", NOW - DAY);
  load(f);
  scanner.apply_scan(true, at(NOW));

  f.futures_bases.insert("FUT");
  f.alpha_tokens["ALP"] = alpha("ALP", "Alpha");
  f.spot_bases.insert("SPOT");
  load(f);
  std::size_t before = scanner.event_ring.size();
  scanner.apply_scan(true, at(NOW));
  std::vector<std::string> texts = new_events(before);
  // Sorted because the order of the three events isn't being tested.
  std::ranges::sort(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"ALP: now on Binance Alpha", "FUT: now on Binance futures",
                                             "SPOT: now listed on Binance spot"}));
  // Unlike a token that just vanishes, SPOT is announced as it leaves the rows.
  EXPECT_EQ(row_of(receiver.get().rows, "SPOT"), nullptr);

  before = scanner.event_ring.size();
  scanner.apply_scan(true, at(NOW));
  EXPECT_TRUE(new_events(before).empty());  // each said once
}

TEST_F(ApplyScan, RingKeepsTheNewest200) {
  SourceFixture f;
  f.gate("FIRST", NOW - DAY);
  load(f);
  scanner.apply_scan(true, at(NOW));
  // These 250 tokens arrive in a single scan and bring more events than the ring holds, so the
  // oldest are pushed out.
  for (int i = 0; i < 250; ++i) f.gate("T" + std::to_string(i), NOW - DAY);
  load(f);
  scanner.apply_scan(true, at(NOW));
  ASSERT_EQ(scanner.event_ring.size(), EVENT_RING_CAPACITY);
  const ScanSnapshot snapshot = receiver.get();
  EXPECT_EQ(snapshot.events, collect_events(scanner.event_ring));
  // The last row's event is the newest; the first scan's is gone.
  std::string last_new;
  // The last row is looked up rather than assumed to be T249, because build_listings decides the
  // order. FIRST is skipped since it has no event in this scan.
  for (const NewListing& row : snapshot.rows) {
    if (row.symbol != "FIRST") last_new = row.symbol;
  }
  const std::string newest = last_new + " (): new on Gate";
  EXPECT_TRUE(snapshot.events.front().text.starts_with(newest)) << snapshot.events.front().text;
  for (const LogEvent& event : snapshot.events) EXPECT_FALSE(event.text.starts_with("First scan")) << event.text;
}

TEST_F(ApplyScan, SetStatusPublishesTheSnapshot) {
  scanner.snapshot.last_scan = "14:05:09";
  // A status change publishes the whole snapshot without a scan and must leave the other fields as
  // they were.
  scanner.set_status("Scanning");
  const ScanSnapshot snapshot = receiver.get();
  EXPECT_EQ(snapshot.status, "Scanning");
  EXPECT_EQ(snapshot.last_scan, "14:05:09");
  EXPECT_EQ(receiver.version(), 1u);
}

TEST(UnixSeconds, ZeroBefore1970) {
  // Times before 1970 are raised to 0 and not returned as negative seconds.
  EXPECT_EQ(unix_seconds(at(-5)), 0);
  EXPECT_EQ(unix_seconds(at(NOW)), NOW);
}

}  // namespace
}  // namespace tolvane_core::scanner
