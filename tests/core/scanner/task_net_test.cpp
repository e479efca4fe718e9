#include "core/scanner/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "core/scanner/sources.hpp"
#include "core/scanner/types.hpp"
#include "platform/fs/fs.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/watch.hpp"
#include "tests/fakes/http_server.hpp"

namespace tolvane_core::scanner {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using sources::SourceId;

std::string path_of(SourceId id) {
  const std::string url = sources::source_url(sources::SourceHosts::at(""), id);
  return url.substr(0, url.find('?'));
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Every source answers with a small valid body: Binance spot lists BTC, Gate
// lists XYZ since an hour ago, MEXC trades `mexc_count` undated symbols.
void serve_sources(fakes::HttpServer& server, std::size_t mexc_count = 0) {
  std::string symbols;
  for (std::size_t i = 0; i < mexc_count; ++i) {
    if (i > 0) symbols += ",";
    symbols += fmt::format(R"({{"symbol":"M{0}USDT","status":"1","baseAsset":"M{0}","quoteAsset":"USDT",)"
                           R"("isSpotTradingAllowed":true}})",
                           i);
  }
  server.route("GET", path_of(SourceId::BinanceSpot), Reply::json(R"([{"symbol":"BTCUSDT","price":"1"}])"));
  server.route("GET", path_of(SourceId::BinanceFutures), Reply::json("[]"));
  server.route("GET", path_of(SourceId::BinanceAlpha), Reply::json(R"({"data":[]})"));
  server.route("GET", path_of(SourceId::GatePairs),
               Reply::json(fmt::format(R"([{{"base":"XYZ","base_name":"Xyz","quote":"USDT","buy_start":{}}}])",
                                       now_seconds() - 3'600)));
  server.route("GET", path_of(SourceId::GateTickers), Reply::json("[]"));
  server.route("GET", path_of(SourceId::GateCurrencies), Reply::json("[]"));
  server.route("GET", path_of(SourceId::MexcSymbols), Reply::json(R"({"symbols":[)" + symbols + "]}"));
  server.route("GET", path_of(SourceId::MexcTickers), Reply::json("[]"));
  server.route("GET", path_of(SourceId::Bybit), Reply::json(R"({"result":{"list":[]}})"));
  server.route("GET", path_of(SourceId::Okx), Reply::json(R"({"data":[]})"));
  // Two daily candles, the first opened a day ago; spaced out so that a
  // reader usually observes every progress publication.
  const std::int64_t opened_ms = (now_seconds() - 86'400) * 1000;
  server.route("GET", "/api/v3/klines",
               Reply::json(fmt::format(R"([[{0},"1","1","1","1","1",{0},"1"],[{0},"1"]])", opened_ms)).after(40ms));
}

// Every snapshot the scanner publishes, as a reader on the runtime sees them,
// with the channel's version of each. A watch hands its reader the latest
// value only, so a reader that falls behind skips publications: the versions
// say how many there were.
class Published {
 public:
  void add(ScanSnapshot snapshot, std::uint64_t version) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(snapshot));
      versions_.push_back(version);
    }
    changed_.notify_all();
  }

  // Waits until some snapshot after the first `from` satisfies `test`;
  // returns its index.
  std::optional<std::size_t> wait_for(const std::function<bool(const ScanSnapshot&)>& test,
                                      std::chrono::milliseconds limit = 5s, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < seen_.size(); ++i) {
        if (test(seen_[i])) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<ScanSnapshot> all() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::vector<std::uint64_t> versions() const {
    std::lock_guard lock(mutex_);
    return versions_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ScanSnapshot> seen_;
  std::vector<std::uint64_t> versions_;
};

boost::asio::awaitable<void> collect(platform::rt::WatchReceiver<ScanSnapshot> receiver, Published& published) {
  for (;;) {
    auto changed = co_await receiver.changed();
    if (!changed) co_return;
    // Value and version read together: the scanner may publish again between
    // the wake-up and the read.
    ScanSnapshot snapshot = receiver.get_and_update();
    published.add(std::move(snapshot), receiver.seen_version());
  }
}

class ScannerTask : public ::testing::Test {
 protected:
  ScannerTask() {
    dates_file = std::filesystem::temp_directory_path() /
                 fmt::format("tolvane-scanner-task-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::remove_all(dates_file);
    std::filesystem::create_directories(dates_file);
    dates_file /= "mexc_listing_dates.json";
  }
  ~ScannerTask() override {
    runtime.reset();
    std::filesystem::remove_all(dates_file.parent_path());
  }

  // Starts the scanner with a reader that records every publication.
  void start(ScannerTiming timing) {
    auto [tx, rx] = platform::rt::watch_channel(ScanSnapshot{});
    ScannerSetup setup{timing, server.base_url(), dates_file};
    platform::rt::spawn(runtime->executor(), run_scanner(std::move(tx), std::move(setup)));
    platform::rt::spawn(runtime->executor(), collect(std::move(rx), published));
  }

  fakes::HttpServer server;
  std::filesystem::path dates_file;
  Published published;
  std::unique_ptr<platform::rt::Runtime> runtime = std::make_unique<platform::rt::Runtime>(2, "scanner-test");
};

bool completed(const ScanSnapshot& s) { return s.last_scan.has_value() && !s.status; }

TEST_F(ScannerTask, EmptyBinanceListWaitsAndRefreshesPublishNothing) {
  serve_sources(server);
  server.route("GET", path_of(SourceId::BinanceSpot), Reply::json(R"([{"symbol":"ETHBTC","price":"1"}])"));
  start({.scan_interval = 600ms, .refresh_interval = 40ms});

  const auto is_waiting = [](const ScanSnapshot& s) { return s.status == WAITING_STATUS; };
  const auto waiting = published.wait_for(is_waiting);
  ASSERT_TRUE(waiting);
  // The scan published twice: scanning, then waiting.
  EXPECT_EQ(published.versions()[*waiting], 2u);
  const ScanSnapshot snapshot = published.all()[*waiting];
  EXPECT_FALSE(snapshot.last_scan);
  EXPECT_TRUE(snapshot.rows.empty());
  EXPECT_TRUE(snapshot.sources_failed.empty());

  // Several refreshes fall due before the next scan and none publishes: the
  // next scan's waiting is the fourth publication.
  const auto next_waiting = published.wait_for(is_waiting, 5s, *waiting + 1);
  ASSERT_TRUE(next_waiting);
  EXPECT_EQ(published.versions()[*next_waiting], 4u);
  // Each scan starts afresh: the first and third publications are scanning.
  const std::vector<ScanSnapshot> all = published.all();
  const std::vector<std::uint64_t> versions = published.versions();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (versions[i] % 2 == 1) {
      EXPECT_EQ(all[i].status, SCANNING_STATUS) << "publication " << versions[i];
    }
  }
}

TEST_F(ScannerTask, FailedBinanceSpotIsNamedAndWaits) {
  serve_sources(server);
  server.route("GET", path_of(SourceId::BinanceSpot), Reply::text("busy", 503));
  start({.scan_interval = 10s, .refresh_interval = 10s});
  const auto waiting = published.wait_for([](const ScanSnapshot& s) { return s.status == WAITING_STATUS; });
  ASSERT_TRUE(waiting);
  const ScanSnapshot snapshot = published.all()[*waiting];
  ASSERT_EQ(snapshot.sources_failed.size(), 1u);
  EXPECT_TRUE(snapshot.sources_failed[0].starts_with("Binance spot: ")) << snapshot.sources_failed[0];
  EXPECT_FALSE(snapshot.last_scan);
}

TEST_F(ScannerTask, ProgressTextsThenACompletedScan) {
  serve_sources(server, 30);
  start({.scan_interval = 10s, .refresh_interval = 10s});

  const auto done = published.wait_for(completed, 10s);
  ASSERT_TRUE(done);
  // Scanning, the progress after 25 lookups, the result; and the result
  // again when the refresh that falls due with the first scan went second.
  // Those the reader skipped are counted, those it read are checked.
  const std::vector<ScanSnapshot> all = published.all();
  const std::vector<std::uint64_t> versions = published.versions();
  EXPECT_GE(versions[*done], 3u);
  EXPECT_LE(versions[*done], 4u);
  const std::vector<std::optional<std::string>> statuses{std::string(SCANNING_STATUS),
                                                         std::string("Finding MEXC listing dates: 25/30")};
  for (std::size_t i = 0; i < *done; ++i) {
    ASSERT_LE(versions[i], statuses.size()) << "publication " << versions[i];
    EXPECT_EQ(all[i].status, statuses[versions[i] - 1]) << "publication " << versions[i];
  }
  const ScanSnapshot snapshot = published.all()[*done];
  EXPECT_EQ(snapshot.rows.size(), 31u);  // XYZ from Gate and the 30 dated MEXC symbols
  EXPECT_TRUE(snapshot.sources_failed.empty());
  ASSERT_FALSE(snapshot.events.empty());
  EXPECT_TRUE(snapshot.events.front().text.starts_with("First scan: 31 tokens")) << snapshot.events.front().text;
  EXPECT_LE(server.max_in_flight(), 10u + 5u);

  // The cache file holds every dated symbol.
  const auto text = platform::fs::read_file(dates_file.string());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"M29USDT\":"), std::string::npos);
}

TEST_F(ScannerTask, FailedSourceKeepsThePreviousData) {
  serve_sources(server);
  server.route("GET", path_of(SourceId::GatePairs),
               {Reply::json(fmt::format(R"([{{"base":"XYZ","base_name":"Xyz","quote":"USDT","buy_start":{}}}])",
                                        now_seconds() - 3'600)),
                Reply::text("down", 500)});
  start({.scan_interval = 300ms, .refresh_interval = 10s});

  const auto second = published.wait_for([](const ScanSnapshot& s) {
    return completed(s) && !s.sources_failed.empty();
  });
  ASSERT_TRUE(second);
  const ScanSnapshot snapshot = published.all()[*second];
  ASSERT_EQ(snapshot.sources_failed.size(), 1u);
  EXPECT_TRUE(snapshot.sources_failed[0].starts_with("Gate pairs: ")) << snapshot.sources_failed[0];
  ASSERT_EQ(snapshot.rows.size(), 1u);
  EXPECT_EQ(snapshot.rows[0].symbol, "XYZ");
}

TEST_F(ScannerTask, EndsWhenNoReceiverIsLeft) {
  serve_sources(server);
  auto [tx, rx] = platform::rt::watch_channel(ScanSnapshot{});
  std::atomic<bool> ended = false;
  auto task = [](platform::rt::WatchSender<ScanSnapshot> tx, ScannerSetup setup,
                 std::atomic<bool>& ended) -> boost::asio::awaitable<void> {
    co_await run_scanner(std::move(tx), std::move(setup));
    ended = true;
  };
  ScannerSetup setup{{.scan_interval = 10s, .refresh_interval = 30ms}, server.base_url(), dates_file};
  platform::rt::spawn(runtime->executor(), task(std::move(tx), std::move(setup), ended));

  // With a reader the task keeps going through scans and refreshes.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!rx.get().last_scan && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(rx.get().last_scan);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ended);

  // Without one it ends after its next pass.
  { auto gone = std::move(rx); }
  const auto end_deadline = std::chrono::steady_clock::now() + 2s;
  while (!ended && std::chrono::steady_clock::now() < end_deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tolvane_core::scanner
