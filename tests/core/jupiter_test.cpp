/*
 * Checks how a Jupiter client is configured and how it keeps its requests within a rate per
 * sliding window. Key, rate and address are settled at creation; after that try_reserve takes
 * places in the window at once or refuses, while acquire sleeps until places are free. Most budget
 * tests replace the clock with a fake one, so a minute passes without waiting and the exact sleeps
 * can be compared. One test uses the real clock with a short window, and one calls the budget from
 * several threads.
 */
#include "core/jupiter.hpp"

#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tolvane_core::jupiter::BudgetClock;
using tolvane_core::jupiter::Instant;
using tolvane_core::jupiter::JupiterClient;
using tolvane_core::jupiter::JupiterOptions;

// Drives a coroutine to its end on the calling thread. io.run() returns once the coroutine has
// finished, so get() does not block; it is needed to rethrow an exception that would otherwise
// stay hidden in the future.
void run(asio::awaitable<void> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  done.get();
}

// A clock that moves only when the budget sleeps, and remembers each sleep.
struct FakeClock {
  // Starts far above the zero instant, so going back a full window still gives a positive time.
  Instant now = Instant{} + 1000h;
  std::vector<std::chrono::nanoseconds> sleeps;

  // Both functions capture this, so the FakeClock must outlive the client and must not be moved or
  // copied in its place.
  BudgetClock clock() {
    return BudgetClock{[this] { return now; },
                       [this](std::chrono::nanoseconds wait) -> asio::awaitable<void> {
                         sleeps.push_back(wait);
                         // Moving time forward is what lets acquire finish: without it the oldest
                         // entry would not age and the window would stay full.
                         now += wait;
                         co_return;
                       }};
  }
};

std::shared_ptr<JupiterClient> fake_client(FakeClock& fake, std::uint32_t rpm) {
  JupiterOptions options;
  options.rpm = rpm;
  // The budget tests send nothing; the address is set so that neither the environment nor the
  // public endpoint matters.
  options.base_url = "http://127.0.0.1:9";
  options.clock = fake.clock();
  return JupiterClient::create(std::move(options));
}

// Fills the window with `count` requests sent at the fake clock's instant.
void record(JupiterClient& client, std::size_t count) {
  // Headroom 0 allows filling up to the full rate. A failed ASSERT leaves just this helper, and
  // the calling test goes on with the failure recorded.
  for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(client.try_reserve(1, 0));
}

// Clears the URL variable around each test, because create falls back to it when no address is
// given; a value left in the environment would change every expected base_url.
class JupiterClientCreate : public testing::Test {
 protected:
  void SetUp() override { unsetenv(tolvane_core::jupiter::URL_VARIABLE); }
  void TearDown() override { unsetenv(tolvane_core::jupiter::URL_VARIABLE); }
};

// The key is trimmed, including the no-break space, and an empty rest counts as no key. Having a
// key selects the other origin and raises the default rate from 30 to 60. A given rate replaces
// the default either way, with 0 raised to 1.
TEST_F(JupiterClientCreate, KeyRateEndpointLabelAndInterval) {
  const struct {
    std::optional<std::string> key;
    std::optional<std::uint32_t> rpm;
    std::optional<std::string> api_key;
    std::string_view base_url;
    std::uint32_t expected_rpm;
    std::string_view label;
    std::chrono::nanoseconds interval;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "https://lite-api.jup.ag", 30, "keyless \u00b7 30 req/min", 6s},
      {"  k3y \t", std::nullopt, "k3y", "https://api.jup.ag", 60, "API key \u00b7 60 req/min", 2400ms},
      {" \u00a0 \n", std::nullopt, std::nullopt, "https://lite-api.jup.ag", 30, "keyless \u00b7 30 req/min", 6s},
      {"", std::nullopt, std::nullopt, "https://lite-api.jup.ag", 30, "keyless \u00b7 30 req/min", 6s},
      {std::nullopt, 0, std::nullopt, "https://lite-api.jup.ag", 1, "keyless \u00b7 1 req/min", 60s},
      {std::nullopt, 500, std::nullopt, "https://lite-api.jup.ag", 500, "keyless \u00b7 500 req/min", 1s},
      {"k", 13, "k", "https://api.jup.ag", 13, "API key \u00b7 13 req/min", 40s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = JupiterClient::create(c.key, c.rpm);
    EXPECT_EQ(client->api_key(), c.api_key);
    EXPECT_EQ(client->base_url(), c.base_url);
    EXPECT_EQ(client->rpm(), c.expected_rpm);
    EXPECT_EQ(client->label(), c.label);
    EXPECT_EQ(client->quote_interval(), c.interval);
  }
}

TEST_F(JupiterClientCreate, TheVariableReplacesBothOrigins) {
  setenv(tolvane_core::jupiter::URL_VARIABLE, "http://127.0.0.1:8123/", 1);
  // The trailing slash is dropped, since request paths begin with one and would otherwise produce
  // a double slash.
  EXPECT_EQ(JupiterClient::create(std::nullopt, std::nullopt)->base_url(), "http://127.0.0.1:8123");
  EXPECT_EQ(JupiterClient::create("key", std::nullopt)->base_url(), "http://127.0.0.1:8123");
  // Set but empty counts as unset, so the origin is again chosen by the key.
  setenv(tolvane_core::jupiter::URL_VARIABLE, "", 1);
  EXPECT_EQ(JupiterClient::create("key", std::nullopt)->base_url(), "https://api.jup.ag");
}

// The rows fit 120 s / (rate - 10), held between 1 s and 60 s, which is two requests per quote
// with ten per minute left free. A rate of 30 gives 120 / 20 = 6 s and 13 gives 120 / 3 = 40 s. At
// 11 the 120 s is cut to 60 s, and rates too low for the formula get 60 s too. From 130 upwards it
// stays at 1 s.
TEST(JupiterClient, QuoteIntervalFollowsTheRate) {
  const struct {
    std::uint32_t rpm;
    std::chrono::nanoseconds interval;
  } cases[] = {
      {1, 60s},  {2, 60s},   {11, 60s},         {12, 60s},           {13, 40s},           {20, 12s},
      {30, 6s},  {40, 4s},   {60, 2400ms},      {100, 1333333333ns}, {129, 1008403361ns}, {130, 1s},
      {131, 1s}, {1000, 1s}, {4294967295u, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rpm);
    EXPECT_EQ(JupiterClient::create(std::nullopt, c.rpm)->quote_interval(), c.interval);
  }
}

// get and post merely build a request: the URL is the base joined to the path, and the key header
// is present just when there is a key. Body and timeout stay unset for the caller to fill in.
TEST(JupiterClient, PreparesRequestsWithTheKeyHeaderOnly) {
  JupiterOptions keyed;
  keyed.api_key = " secret ";
  keyed.base_url = "http://127.0.0.1:1";
  auto with_key = JupiterClient::create(std::move(keyed));
  JupiterOptions keyless;
  keyless.base_url = "http://127.0.0.1:1";
  auto without_key = JupiterClient::create(std::move(keyless));

  const auto get = with_key->get("/swap/v1/quote");
  EXPECT_EQ(get.method, platform::net::HttpMethod::Get);
  EXPECT_EQ(get.url, "http://127.0.0.1:1/swap/v1/quote");
  EXPECT_EQ(get.headers, (std::vector<platform::net::HttpHeader>{{"x-api-key", "secret"}}));
  EXPECT_FALSE(get.body);
  EXPECT_FALSE(get.timeout);

  const auto post = with_key->post("/swap/v1/swap");
  EXPECT_EQ(post.method, platform::net::HttpMethod::Post);
  EXPECT_EQ(post.url, "http://127.0.0.1:1/swap/v1/swap");
  EXPECT_EQ(post.headers, (std::vector<platform::net::HttpHeader>{{"x-api-key", "secret"}}));
  EXPECT_FALSE(post.body);

  EXPECT_TRUE(without_key->get("/tokens/v2/search").headers.empty());
  EXPECT_TRUE(without_key->post("/swap/v1/swap").headers.empty());
}

// A reservation of 2 with headroom 10 needs the entries so far plus 12 to be at most 30. With 18
// that is exactly 30 and is taken; with 19 it is 31 and is refused. A refusal must leave the
// window untouched, not take part of the request.
TEST(JupiterBudget, TryReserveKeepsTheHeadroomFree) {
  const struct {
    std::size_t already;
    bool taken;
    std::size_t after;
  } cases[] = {
      {0, true, 2}, {17, true, 19}, {18, true, 20}, {19, false, 19}, {30, false, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.already);
    FakeClock fake;
    auto client = fake_client(fake, 30);
    record(*client, c.already);
    EXPECT_EQ(client->try_reserve(2, 10), c.taken);
    EXPECT_EQ(client->requests_in_window(), c.after);
  }
}

// Entries are made at 0 s and, twice, at 10 s, which fills the rate of 3. One nanosecond before 60
// s the first still counts; at exactly 60 s it leaves and its place is taken again. At 70 s the
// two from 10 s leave together, and the entry made at 60 s remains.
TEST(JupiterBudget, EntriesLeaveTheWindowAtSixtySeconds) {
  FakeClock fake;
  auto client = fake_client(fake, 3);
  record(*client, 1);
  fake.now += 10s;
  record(*client, 2);
  EXPECT_FALSE(client->try_reserve(1, 0));

  fake.now += 50s - 1ns;  // the first entry is a hair younger than a minute
  EXPECT_FALSE(client->try_reserve(1, 0));
  fake.now += 1ns;
  EXPECT_EQ(client->requests_in_window(), 2u);
  EXPECT_TRUE(client->try_reserve(1, 0));
  fake.now += 10s;  // both entries of the 10 s mark go at once
  EXPECT_EQ(client->requests_in_window(), 1u);
}

// One entry is a second older than the other 29, so a single place opens up first. At an age of
// 59.5 s the wait is 500 ms. With 3 ms to go the sleep is raised to 10 ms, which avoids waking in
// tiny steps. Afterwards 29 old entries and the new one make 30.
TEST(JupiterBudget, AcquireSleepsUntilTheOldestEntryLeaves) {
  const struct {
    const char* name;
    std::chrono::nanoseconds oldest_age;
    std::vector<std::chrono::nanoseconds> sleeps;
  } cases[] = {
      {"half a second to go", 59500ms, {500ms}},
      {"exactly a minute old", 60s, {}},
      {"a wait of 3 ms sleeps the minimum", 60s - 3ms, {10ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock fake;
    auto client = fake_client(fake, 30);
    record(*client, 1);
    fake.now += 1s;
    record(*client, 29);
    // One second has already passed since the oldest entry, so the remainder brings it to the age
    // in the row.
    fake.now += c.oldest_age - 1s;

    run(client->acquire(1));
    EXPECT_EQ(fake.sleeps, c.sleeps);
    EXPECT_EQ(client->requests_in_window(), 30u);
  }
}

// The entries are from 0 s and 20 s, and the clock stands at 30 s. They leave at 60 s and 80 s, so
// the sleeps are 30 s and then 20 s.
TEST(JupiterBudget, AcquireOfSeveralWaitsAsOftenAsNeeded) {
  FakeClock fake;
  auto client = fake_client(fake, 2);
  record(*client, 1);
  fake.now += 20s;
  record(*client, 1);
  fake.now += 10s;

  run(client->acquire(2));
  // First the oldest leaves (30 s to go), then the second (20 s after that).
  EXPECT_EQ(fake.sleeps, (std::vector<std::chrono::nanoseconds>{30s, 20s}));
  EXPECT_EQ(client->requests_in_window(), 2u);
}

// A window of one can never hold five, so the request is cut down to the rate; otherwise the wait
// would not end.
TEST(JupiterBudget, AcquireOfMoreThanTheRateTakesTheWholeRate) {
  FakeClock fake;
  auto client = fake_client(fake, 1);
  run(client->acquire(5));
  EXPECT_TRUE(fake.sleeps.empty());
  EXPECT_EQ(client->requests_in_window(), 1u);
}

// Without a clock in the options the client uses real time. The start is read before the first
// acquire, so the second cannot rightly succeed until at least 100 ms after it, however slow the
// machine is.
TEST(JupiterBudget, AcquireOnTheMonotonicClockWaitsForTheWindow) {
  JupiterOptions options;
  options.rpm = 1;
  options.base_url = "http://127.0.0.1:9";
  options.timing.window = 100ms;
  auto client = JupiterClient::create(std::move(options));

  const auto start = std::chrono::steady_clock::now();
  run(client->acquire(1));
  run(client->acquire(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

// Eight threads make 400 attempts for 100 places. The fake clock stands still, so no entry expires
// and exactly 100 must succeed; a check and an insertion that were not one atomic step could let
// more through.
TEST(JupiterBudget, ConcurrentReservationsNeverExceedTheRate) {
  FakeClock fake;
  auto client = fake_client(fake, 100);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (client->try_reserve(1, 0)) ++taken;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), 100);
  EXPECT_EQ(client->requests_in_window(), 100u);
}

}  // namespace
