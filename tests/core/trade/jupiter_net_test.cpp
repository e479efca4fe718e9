#include "core/trade/jupiter.hpp"

#include <gtest/gtest.h>

#include "tests/core/rest_fixtures.hpp"
#include "tests/core/trade/solana_fake.hpp"

namespace {

using fakes::Reply;
using tolvane_core::testing::ok;
using tolvane_core::testing::run;
using tolvane_core::trade::Json;
using tolvane_core::trade::TradeSide;
namespace jup = tolvane_core::trade::jupiter;

std::shared_ptr<tolvane_core::jupiter::JupiterClient> client_of(const fakes::HttpServer& server,
                                                                 std::optional<std::string> key = {}) {
  tolvane_core::jupiter::JupiterOptions options;
  options.api_key = std::move(key);
  options.base_url = server.base_url();
  return tolvane_core::jupiter::JupiterClient::create(std::move(options));
}

platform::net::HttpClient http() { return platform::net::HttpClient(); }

TEST(SwapRequests, QuoteAsksForTheSideAndReadsItsUsdtAmount) {
  struct Case {
    TradeSide side;
    double size;
    std::string input, output, mode, amount;
    double usdt;
  };
  const Case cases[] = {
      {TradeSide::Sell, 0.5, std::string(jup::WSOL_MINT), std::string(jup::USDT_MINT), "ExactIn", "500000000", 75.25},
      {TradeSide::Buy, 0.1, std::string(jup::USDT_MINT), std::string(jup::WSOL_MINT), "ExactOut", "100000000", 15.5},
      {TradeSide::Sell, 0.1234567891, std::string(jup::WSOL_MINT), std::string(jup::USDT_MINT), "ExactIn", "123456789",
       75.25},
  };
  for (const auto& c : cases) {
    fakes::HttpServer server;
    server.route("GET", "/swap/v1/quote", Reply::json(R"({"inAmount":"15500000","outAmount":"75250000","x":[1]})"));
    auto quote = ok(run(jup::request_quote(client_of(server), http(), c.side, c.size, 50)));
    EXPECT_EQ(quote.usdt_amount, c.usdt);
    EXPECT_EQ(quote.quote["x"], Json::array({1}));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "inputMint=" + c.input + "&outputMint=" + c.output + "&amount=" + c.amount +
                                 "&swapMode=" + c.mode + "&slippageBps=50");
  }
}

TEST(SwapRequests, QuoteFailures) {
  struct Case {
    TradeSide side;
    Reply reply;
    std::string error_start;
  };
  const Case cases[] = {
      {TradeSide::Sell, Reply::json(R"({"outAmount":75250000})"), "quote has no outAmount"},
      {TradeSide::Buy, Reply::json(R"({"outAmount":"1"})"), "quote has no inAmount"},
      {TradeSide::Sell, Reply::json(R"({"outAmount":"1e5"})"), "quote has no outAmount"},
      {TradeSide::Sell, Reply::json(R"(["outAmount"])"), "quote has no outAmount"},
      {TradeSide::Sell, Reply::text("oops"), "error decoding response body"},
      {TradeSide::Sell, Reply::json(R"({"error":"no route"})", 400), "HTTP status client error (400 Bad Request)"},
  };
  for (const auto& c : cases) {
    fakes::HttpServer server;
    server.route("GET", "/swap/v1/quote", c.reply);
    auto quote = run(jup::request_quote(client_of(server), http(), c.side, 1.0, 50));
    ASSERT_FALSE(quote) << c.reply.body;
    EXPECT_TRUE(quote.error().full().starts_with(c.error_start)) << quote.error().full();
  }
}

TEST(SwapRequests, SwapSendsTheQuoteBackAndDecodesTheTransaction) {
  fakes::HttpServer server;
  server.route("POST", "/swap/v1/swap", Reply::json(R"({"swapTransaction":"AQID","lastValidBlockHeight":324307300})"));
  Json quote = {{"inputMint", "m"}, {"routePlan", Json::array()}};
  auto swap = ok(run(jup::request_swap_transaction(client_of(server, "k1"), http(), quote, "Owner1", 100000)));
  EXPECT_EQ(swap.transaction, (platform::crypto::Bytes{1, 2, 3}));
  EXPECT_EQ(swap.last_valid_block_height, 324307300u);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-api-key"), "k1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(seen[0].body),
            nlohmann::json::parse(R"({"quoteResponse":{"inputMint":"m","routePlan":[]},"userPublicKey":"Owner1",
              "dynamicComputeUnitLimit":true,
              "prioritizationFeeLamports":{"priorityLevelWithMaxLamports":{"maxLamports":100000,"priorityLevel":"high"}}})"));
}

TEST(SwapRequests, SwapFailures) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"lastValidBlockHeight":1})", "swap response has no transaction"},
      {R"({"swapTransaction":5,"lastValidBlockHeight":1})", "swap response has no transaction"},
      {R"({"swapTransaction":"@@@@","lastValidBlockHeight":1})", "swap transaction is not base64: "},
      {R"({"swapTransaction":"AQID","lastValidBlockHeight":"1"})", "swap response has no lastValidBlockHeight"},
      {R"({"swapTransaction":"AQID","lastValidBlockHeight":-1})", "swap response has no lastValidBlockHeight"},
      {R"({"swapTransaction":"AQID","lastValidBlockHeight":1.5})", "swap response has no lastValidBlockHeight"},
      {R"({"swapTransaction":"AQID"})", "swap response has no lastValidBlockHeight"},
  };
  for (const auto& [body, error] : cases) {
    fakes::HttpServer server;
    server.route("POST", "/swap/v1/swap", Reply::json(body));
    auto swap = run(jup::request_swap_transaction(client_of(server), http(), Json::object(), "O", 1));
    ASSERT_FALSE(swap) << body;
    EXPECT_TRUE(swap.error().full().starts_with(error)) << swap.error().full();
  }
}

TEST(SwapRequests, KeylessRequestsCarryNoKey) {
  fakes::HttpServer server;
  server.route("GET", "/swap/v1/quote", Reply::json(R"({"outAmount":"1"})"));
  server.route("POST", "/swap/v1/swap", Reply::json(R"({"swapTransaction":"AQID","lastValidBlockHeight":1})"));
  auto jupiter = client_of(server);
  ok(run(jup::request_quote(jupiter, http(), TradeSide::Sell, 1.0, 50)));
  ok(run(jup::request_swap_transaction(jupiter, http(), Json::object(), "O", 1)));
  for (const auto& request : server.requests()) EXPECT_FALSE(request.header("x-api-key"));
  EXPECT_EQ(jupiter->requests_in_window(), 2u);
}

TEST(SwapRequests, LamportsRoundHalfAwayAndSaturate) {
  EXPECT_EQ(jup::lamports_of(0.5), 500'000'000u);
  EXPECT_EQ(jup::lamports_of(0.1234567895), 123'456'790u);
  EXPECT_EQ(jup::lamports_of(-1), 0u);
  EXPECT_EQ(jup::lamports_of(1e30), std::numeric_limits<std::uint64_t>::max());
}

// A quote is only used for exactly what was asked.
TEST(SwapRequests, CheckQuoteRefusesAnythingButTheOrder) {
  const Json sell = Json::parse(R"({"inputMint":"So11111111111111111111111111111111111111112",
    "outputMint":"Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB","inAmount":"1000000000","outAmount":"150000000",
    "otherAmountThreshold":"149250000","swapMode":"ExactIn","slippageBps":50})");
  const Json buy = Json::parse(R"({"inputMint":"Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB",
    "outputMint":"So11111111111111111111111111111111111111112","inAmount":"150000000","outAmount":"1000000000",
    "otherAmountThreshold":"150750000","swapMode":"ExactOut","slippageBps":50})");
  EXPECT_EQ(jup::check_quote(sell, TradeSide::Sell, 1'000'000'000, 50), std::nullopt);
  EXPECT_EQ(jup::check_quote(buy, TradeSide::Buy, 1'000'000'000, 50), std::nullopt);

  const auto with = [](Json quote, const char* key, Json value) {
    quote[key] = std::move(value);
    return quote;
  };
  struct Case {
    Json quote;
    TradeSide side;
    std::string reason;
  };
  const std::string usdt(jup::USDT_MINT), wsol(jup::WSOL_MINT);
  const Case cases[] = {
      {with(sell, "inputMint", usdt), TradeSide::Sell, "inputMint is not " + wsol},
      {with(sell, "outputMint", "FakeUsdtMint"), TradeSide::Sell, "outputMint is not " + usdt},
      {with(buy, "outputMint", usdt), TradeSide::Buy, "outputMint is not " + wsol},
      {with(sell, "swapMode", "ExactOut"), TradeSide::Sell, "swapMode is not ExactIn"},
      {sell, TradeSide::Buy, "inputMint is not " + usdt},
      {with(sell, "inAmount", "2000000000"), TradeSide::Sell, "inAmount is not 1000000000"},
      {with(buy, "outAmount", "999999999"), TradeSide::Buy, "outAmount is not 1000000000"},
      {with(sell, "inAmount", 1000000000), TradeSide::Sell, "inAmount is not 1000000000"},
      {with(sell, "slippageBps", 51), TradeSide::Sell, "slippageBps is not at most 50"},
      {with(sell, "slippageBps", "50"), TradeSide::Sell, "slippageBps is not at most 50"},
      {with(sell, "otherAmountThreshold", "149249999"), TradeSide::Sell,
       "otherAmountThreshold allows more slippage than configured"},
      {with(buy, "otherAmountThreshold", "150750001"), TradeSide::Buy,
       "otherAmountThreshold allows more slippage than configured"},
      {with(sell, "otherAmountThreshold", nullptr), TradeSide::Sell, "no USDT amount or otherAmountThreshold"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jup::check_quote(c.quote, c.side, 1'000'000'000, 50), "quote does not match the order: " + c.reason)
        << c.quote.dump();
  }
}

}  // namespace
