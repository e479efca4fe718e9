#include "core/trade/execute.hpp"

#include <atomic>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "core/trade/explorer.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "tests/core/rest_fixtures.hpp"
#include "tests/core/trade/trade_kit.hpp"
#include "tests/fakes/closing_peer.hpp"

namespace {

using fakes::Reply;
using namespace std::chrono_literals;
using nlohmann::json;
using tolvane_core::testing::run;
using tolvane_core::testing::TradeKit;
using tolvane_core::trade::TradeSide;
using tolvane_core::trade::TradeStatus;

namespace trade = tolvane_core::trade;

const std::string TIMED_OUT =
    "no confirmation after 90 s; check the signature on " + std::string(trade::explorer_host());

const std::string USDT(trade::jupiter::USDT_MINT);

class SwapTest : public TradeKit {
 protected:
  void SetUp() override {
    TradeKit::SetUp();
    owner_ = make_wallet();
    trader_ = make_trader();
    ASSERT_TRUE(trader_->keypair);
    transaction_ = transaction_for(trader_->keypair->public_key());
  }

  // The trade as the actor runs it: its record first, then the swap.
  TradeStatus trade_now(TradeSide side, double size, bool live) {
    const std::uint64_t id = trader_->next_id++;
    trade::TradeRecord record{.status = TradeStatus::quoting(), .id = id, .size_sol = size, .side = side, .live = live};
    trader_->state.trades.insert(trader_->state.trades.begin(), record);
    auto result = run(trade::execute_trade(*trader_, id, side, size, live));
    return result ? *result : TradeStatus::failed(result.error().full());
  }
  const trade::TradeRecord& record() const { return trader_->state.trades.front(); }

  // A sale of `size` SOL at 150 USDT up to a passed simulation.
  void serve_sale(double size = 1.0) {
    serve_swap(quote_for(TradeSide::Sell, size, static_cast<std::uint64_t>(size * 150'000'000)), transaction_);
    simulation_passes();
  }

  // What the wallet's signature over the served transaction reads: the
  // transaction's own name on the network.
  std::string own_signature() const {
    auto tx = trade::decode_transaction_base64(transaction_);
    auto signed_tx = trade::sign_transaction(tx->message, *trader_->keypair);
    return platform::crypto::base58_encode(signed_tx->signatures.front());
  }

  std::string daily_text() const {
    std::ifstream in(daily_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static json token_balance(const std::string& owner, const std::string& mint, json ui_amount) {
    return {{"owner", owner}, {"mint", mint}, {"uiTokenAmount", {{"uiAmount", ui_amount}}}};
  }

  std::string owner_;
  std::string transaction_;
  std::unique_ptr<trade::Trader> trader_;
};

TEST_F(SwapTest, ChecksRejectBeforeAnyRequest) {
  struct Case {
    TradeSide side;
    double size;
    bool live;
    std::optional<double> sol_balance;
    double traded_today;
    std::string message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {TradeSide::Sell, 0, false, {}, 0, "size must be above 0 and at most 1 SOL"},
      {TradeSide::Buy, -1, false, {}, 0, "size must be above 0 and at most 1 SOL"},
      {TradeSide::Buy, nan, false, {}, 0, "size must be above 0 and at most 1 SOL"},
      {TradeSide::Sell, 1.0000001, true, {}, 0, "size must be above 0 and at most 1 SOL"},
      {TradeSide::Buy, 0.5, true, {}, 4.75, "daily limit: 4.750 of 5 SOL already traded today"},
      {TradeSide::Sell, 1, false, 1.005, 0, "not enough SOL: have 1.0050, need 1 + 0.01 for fees"},
      {TradeSide::Sell, 1, true, 0.5, 4.0, "not enough SOL: have 0.5000, need 1 + 0.01 for fees"},
  };
  for (const auto& c : cases) {
    trader_->state.sol_balance = c.sol_balance;
    trader_->daily.sol = c.traded_today;
    trader_->daily.date = trade::today_local();
    EXPECT_EQ(trade_now(c.side, c.size, c.live), TradeStatus::rejected(c.message)) << c.message;
  }
  EXPECT_TRUE(fake.server.requests().empty());

  trader_->keypair.reset();
  EXPECT_EQ(trade_now(TradeSide::Sell, 0.5, false), TradeStatus::rejected("no wallet loaded"));
  EXPECT_TRUE(fake.server.requests().empty());
}

TEST_F(SwapTest, LimitsThemselvesPassAndAnUnknownBalanceSkipsItsCheck) {
  serve_sale();
  trader_->daily.date = trade::today_local();
  trader_->daily.sol = 4.0;
  // 1 SOL is the largest trade; 4 + 1 is exactly the day's limit; no SOL
  // balance was read yet.
  EXPECT_EQ(trade_now(TradeSide::Sell, 1.0, false), TradeStatus::simulated());
  trader_->state.sol_balance = 1.01;
  EXPECT_EQ(trade_now(TradeSide::Sell, 1.0, false), TradeStatus::simulated());
}

TEST_F(SwapTest, BuyBeyondTheUsdtBalanceIsRejectedAfterTheQuote) {
  serve_swap(quote_for(TradeSide::Buy, 1.0, 150'000'000), transaction_);
  trader_->state.usdt_balance = 150.50;
  EXPECT_EQ(trade_now(TradeSide::Buy, 1.0, false), TradeStatus::rejected("not enough USDT: have 150.50, need up to 150.75"));
  EXPECT_EQ(record().quoted_price, 150.0);
  EXPECT_EQ(aggregator_requests("/swap/v1/quote"), 1u);
  EXPECT_EQ(aggregator_requests("/swap/v1/swap"), 0u);
}

// The aggregator's answer is only signed when it is the order asked for.
TEST_F(SwapTest, AQuoteForAnythingElseIsRejectedBeforeTheSwapRequest) {
  json wrong_mint = quote_for(TradeSide::Sell, 1.0, 150'000'000);
  wrong_mint["outputMint"] = "FakeUsdt111111111111111111111111111111111111";
  json wrong_amount = quote_for(TradeSide::Sell, 1.0, 150'000'000);
  wrong_amount["inAmount"] = "10000000000";
  json wrong_mode = quote_for(TradeSide::Buy, 1.0, 150'000'000);
  wrong_mode["swapMode"] = "ExactIn";
  json loose = quote_for(TradeSide::Sell, 1.0, 150'000'000);
  loose["slippageBps"] = 300;
  const std::pair<TradeSide, json> cases[] = {
      {TradeSide::Sell, wrong_mint}, {TradeSide::Sell, wrong_amount}, {TradeSide::Buy, wrong_mode},
      {TradeSide::Sell, loose}};
  for (const auto& [side, quote] : cases) {
    serve_swap(quote, transaction_);
    TradeStatus status = trade_now(side, 1.0, true);
    EXPECT_EQ(status.kind, TradeStatus::Kind::Rejected) << quote.dump();
    EXPECT_TRUE(status.text.starts_with("quote does not match the order: ")) << status.text;
    EXPECT_EQ(record().quoted_price, std::nullopt);
  }
  EXPECT_EQ(aggregator_requests("/swap/v1/swap"), 0u);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(trader_->daily.today_sol(), 0.0);
}

TEST_F(SwapTest, DryRunQuotesSwapsAndSimulatesButNeverSends) {
  serve_sale();
  const double today_before = trader_->state.live_today_sol;
  EXPECT_EQ(trade_now(TradeSide::Sell, 1.0, false), TradeStatus::simulated());
  EXPECT_EQ(record().quoted_price, 150.0);
  EXPECT_EQ(record().status, TradeStatus::simulating());
  EXPECT_EQ(record().signature, std::nullopt);
  EXPECT_EQ(aggregator_requests("/swap/v1/quote"), 1u);
  EXPECT_EQ(aggregator_requests("/swap/v1/swap"), 1u);
  EXPECT_EQ(fake.methods(), std::vector<std::string>{"simulateTransaction"});
  EXPECT_EQ(trader_->state.live_today_sol, today_before);
  EXPECT_FALSE(std::filesystem::exists(daily_path()));

  // What was simulated is the aggregator's message signed by the wallet alone.
  auto simulated = fake.calls_of("simulateTransaction").at(0)["params"][0].get<std::string>();
  auto tx = trade::decode_transaction_base64(simulated);
  ASSERT_TRUE(tx) << tx.error().full();
  ASSERT_EQ(tx->signatures.size(), 1u);
  auto expected = trade::decode_transaction_base64(transaction_);
  EXPECT_EQ(tx->message, expected->message);
  auto bytes = trade::serialize_message(tx->message);
  EXPECT_TRUE(platform::crypto::verify(tx->signatures[0], *bytes, trader_->keypair->public_key()));
  // The swap request named the wallet and the configured fee ceiling.
  for (const auto& r : fake.server.requests()) {
    if (r.path != "/swap/v1/swap") continue;
    auto body = json::parse(r.body);
    EXPECT_EQ(body["userPublicKey"], owner_);
    EXPECT_EQ(body["prioritizationFeeLamports"]["priorityLevelWithMaxLamports"]["maxLamports"], 100'000);
  }
}

TEST_F(SwapTest, FailuresBeforeSendingEndTheTrade) {
  platform::crypto::PublicKey stranger{};
  stranger.fill(3);
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string starts;
  };
  const Case cases[] = {
      {"simulation error", [&] {
         serve_swap(quote_for(TradeSide::Sell, 1.0, 150'000'000), transaction_);
         fake.results("simulateTransaction",
                      {{{"value", {{"err", {{"InstructionError", {2, {{"Custom", 6001}}}}}}, {"logs", {"a", "b", "c"}}}}}});
       },
       R"(simulation: {"InstructionError":[2,{"Custom":6001}]} b | c)"},
      {"simulation error without logs", [&] {
         fake.results("simulateTransaction", {{{"value", {{"err", "AccountNotFound"}}}}});
       },
       R"(simulation: "AccountNotFound" )"},
      {"simulation request", [&] { fake.replies_of("simulateTransaction", {Reply::status_only(500)}); },
       "HTTP status server error (500"},
      {"not a transaction", [&] { serve_swap(quote_for(TradeSide::Sell, 1.0, 150'000'000), "AQID"); },
       "transaction ends early (in the signatures)"},
      {"another signer", [&] { serve_swap(quote_for(TradeSide::Sell, 1.0, 150'000'000), transaction_for(stranger)); },
       "signing: "},
      {"quote request", [&] { fake.server.route("GET", "/swap/v1/quote", Reply::status_only(502)); },
       "HTTP status server error (502"},
  };
  for (const auto& c : cases) {
    c.serve();
    TradeStatus status = trade_now(TradeSide::Sell, 1.0, true);
    EXPECT_EQ(status.kind, TradeStatus::Kind::Failed) << c.name;
    EXPECT_TRUE(status.text.starts_with(c.starts)) << c.name << ": " << status.text;
    if (c.name == "simulation error without logs") {
      EXPECT_EQ(status.text, c.starts);
    }
  }
  EXPECT_EQ(fake.count("sendTransaction"), 0u);
  EXPECT_EQ(trader_->daily.today_sol(), 0.0);
}

TEST_F(SwapTest, LiveSaleSendsConfirmsAndSettles) {
  serve_sale();
  fake.results("sendTransaction", {own_signature()});
  fake.results("getSignatureStatuses", {{{"value", {nullptr}}},
                                        {{"value", {{{"err", nullptr}, {"confirmationStatus", "processed"}}}}},
                                        {{"value", {{{"err", nullptr}, {"confirmationStatus", "confirmed"}}}}}});
  fake.results("getTransaction",
               {nullptr, {{"meta",
                           {{"fee", 5000},
                            {"preTokenBalances", json::array()},
                            {"postTokenBalances",
                             {token_balance(owner_, USDT, 149.5), token_balance("Other", USDT, 9),
                              token_balance(owner_, "OtherMint", 7)}}}}}});
  EXPECT_EQ(trade_now(TradeSide::Sell, 1.0, true), TradeStatus::confirmed());
  EXPECT_EQ(record().signature, own_signature());
  EXPECT_EQ(record().fill_price, 149.5);
  EXPECT_EQ(record().fee_sol, 0.000005);
  EXPECT_EQ(fake.count("getTransaction"), 2u);
  EXPECT_EQ(trader_->state.live_today_sol, 1.0);
  EXPECT_EQ(daily_text(), R"({"date":")" + trade::today_local() + R"(","sol":1.0})");
  EXPECT_EQ(fake.methods().at(0), "simulateTransaction");
  EXPECT_EQ(fake.methods().at(1), "sendTransaction");
  // What was sent is what passed the simulation.
  EXPECT_EQ(fake.calls_of("sendTransaction").at(0)["params"][0], fake.calls_of("simulateTransaction").at(0)["params"][0]);
}

TEST_F(SwapTest, LiveBuySettlesItsPriceAndAnUnreadableFeeStaysUnknown) {
  serve_swap(quote_for(TradeSide::Buy, 1.0, 150'000'000), transaction_);
  simulation_passes();
  fake.results("sendTransaction", {own_signature()});
  fake.results("getSignatureStatuses", {{{"value", {{{"err", nullptr}, {"confirmationStatus", "finalized"}}}}}});
  fake.results("getTransaction", {{{"meta",
                                    {{"fee", "5000"},
                                     {"preTokenBalances", {token_balance(owner_, USDT, 300)}},
                                     {"postTokenBalances", {token_balance(owner_, USDT, 150.2)}}}}}});
  EXPECT_EQ(trade_now(TradeSide::Buy, 1.0, true), TradeStatus::confirmed());
  EXPECT_NEAR(*record().fill_price, 149.8, 1e-9);
  EXPECT_EQ(record().fee_sol, std::nullopt);
}

TEST_F(SwapTest, SettlementThatNeverAppearsOrFailsLeavesTheTradeConfirmed) {
  serve_sale();
  fake.results("sendTransaction", {own_signature()});
  fake.results("getSignatureStatuses", {{{"value", {{{"confirmationStatus", "confirmed"}}}}}});
  fake.results("getTransaction", {nullptr});
  {
    platform::log::Capture log;
    EXPECT_EQ(trade_now(TradeSide::Sell, 1.0, true), TradeStatus::confirmed());
    EXPECT_EQ(fake.count("getTransaction"), 5u);
    EXPECT_EQ(record().fill_price, std::nullopt);
    EXPECT_EQ(record().fee_sol, std::nullopt);
    for (const auto& line : log.records()) EXPECT_EQ(line.message.find("settlement"), std::string::npos);
  }
  fake.replies_of("getTransaction", {Reply::json(R"({"error":{"message":"pruned"}})")});
  platform::log::Capture log;
  EXPECT_EQ(trade_now(TradeSide::Sell, 1.0, true), TradeStatus::confirmed());
  EXPECT_EQ(fake.count("getTransaction"), 6u);
  EXPECT_TRUE(log.contains(platform::log::Level::Warn, "trade #2: could not read settlement: getTransaction: pruned"));
}

TEST_F(SwapTest, FailedOnChainWhateverTheConfirmationSays) {
  serve_sale();
  fake.results("sendTransaction", {own_signature()});
  fake.results("getSignatureStatuses",
               {{{"value", {{{"err", {{"InstructionError", {0, "Custom"}}}}, {"confirmationStatus", "processed"}}}}}});
  EXPECT_EQ(trade_now(TradeSide::Sell, 1.0, true),
            TradeStatus::failed(R"(landed but failed on-chain: {"InstructionError":[0,"Custom"]})"));
  EXPECT_EQ(trader_->daily.today_sol(), 1.0);
}

TEST_F(SwapTest, UnseenTransactionIsResentUntilTheTimeOutAndStaysCounted) {
  serve_sale();
  fake.results("sendTransaction", {own_signature()});
  fake.results("getSignatureStatuses", {{{"value", {nullptr}}}});
  // Heights first fail, then stay below the transaction's last valid one.
  fake.replies_of("getBlockHeight", {Reply::status_only(503), Reply::json(R"({"result":999})")});
  EXPECT_EQ(trade_now(TradeSide::Sell, 1.0, true),
            TradeStatus::failed(TIMED_OUT));
  EXPECT_EQ(record().signature, own_signature());
  // 300 ms of waiting with a re-send every 40 ms; the first re-send comes
  // after the failed height request.
  EXPECT_GE(fake.count("sendTransaction"), 4u);
  EXPECT_LE(fake.count("sendTransaction"), 10u);
  auto sends = fake.calls_of("sendTransaction");
  for (const auto& send : sends) EXPECT_EQ(send["params"], sends.front()["params"]);
  EXPECT_EQ(trader_->daily.today_sol(), 1.0);
  EXPECT_EQ(trader_->state.live_today_sol, 1.0);
}

// Past the transaction's last valid height the history is asked once more,
// and its word is what the user is told.
TEST_F(SwapTest, ExpiryIsOnlyReportedWhenTheHistoryHasNotSeenTheSignature) {
  struct Case {
    json history;  // the status the full-history lookup gives
    TradeStatus outcome;
  };
  const Case cases[] = {
      {json{{"value", {nullptr}}}, TradeStatus::failed("expired before landing; nothing was swapped")},
      {json{{"value", {{{"err", nullptr}, {"confirmationStatus", "finalized"}}}}}, TradeStatus::confirmed()},
      {json{{"value", {{{"err", "BlockhashNotFound"}, {"confirmationStatus", "processed"}}}}},
       TradeStatus::failed(R"(landed but failed on-chain: "BlockhashNotFound")")},
      // Landed but not yet confirmed: not "nothing was swapped".
      {json{{"value", {{{"err", nullptr}, {"confirmationStatus", "processed"}}}}},
       TradeStatus::failed(TIMED_OUT)},
  };
  for (const auto& c : cases) {
    serve_sale();
    fake.results("sendTransaction", {own_signature()});
    fake.results("getBlockHeight", {1001});
    fake.results("getTransaction", {nullptr});
    const json history = c.history;
    fake.handler("getSignatureStatuses", [history](const json& call) {
      if (call["params"].size() == 2) return history;
      return json{{"value", {nullptr}}};  // the ordinary poll has not seen it
    });
    EXPECT_EQ(trade_now(TradeSide::Sell, 1.0, true), c.outcome) << c.history.dump();
    std::size_t history_lookups = 0;
    for (const auto& call : fake.calls_of("getSignatureStatuses")) history_lookups += call["params"].size() == 2;
    EXPECT_GE(history_lookups, 1u);
  }
}

// The transaction is known by its own signature: whatever the node answers
// to the send, that one is polled, linked and settled.
TEST_F(SwapTest, TheNodesAnswerToTheSendNeverReplacesTheTransactionsOwnSignature) {
  const std::string other = platform::crypto::base58_encode(platform::crypto::Signature{9, 9, 9});
  const std::string markup = "<a href=\"javascript:alert(1)\">5Sig</a>";
  struct Case {
    fakes::Reply reply;
    std::string warning;  // the start of the WARN line
  };
  const Case cases[] = {
      {Reply::json(json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", other}}.dump()),
       "trade #1: the node answered the signature \"" + other + "\"; following "},
      {Reply::json(json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", markup}}.dump()),
       "trade #2: the node answered the signature " + json(markup).dump() + "; following "},
      {Reply::text("<html><body>502 Bad Gateway</body></html>"),
       "trade #3: the node's answer held no signature (error decoding response body: "},
      {Reply::json(R"({"jsonrpc":"2.0","id":1,"result":{"signature":7}})"),
       "trade #4: the node's answer held no signature (sendTransaction: result: expected a string, found an object)"},
  };
  for (const auto& c : cases) {
    serve_sale();
    fake.replies_of("sendTransaction", {c.reply});
    const std::string own = own_signature();
    // Only the transaction's own signature is known to the cluster, and only
    // the full history has it: the ordinary polls never see it land.
    fake.handler("getSignatureStatuses", [own](const json& call) {
      if (call["params"][0][0] == own && call["params"].size() == 2) {
        return json{{"value", {{{"err", nullptr}, {"confirmationStatus", "finalized"}}}}};
      }
      return json{{"value", {nullptr}}};
    });
    fake.results("getBlockHeight", {1001});
    fake.handler("getTransaction", [own](const json& call) {
      if (call["params"][0] != own) return json(nullptr);
      return json{{"meta", {{"fee", 5000}, {"preTokenBalances", json::array()}, {"postTokenBalances", json::array()}}}};
    });
    platform::log::Capture log;
    EXPECT_EQ(trade_now(TradeSide::Sell, 1.0, true), TradeStatus::confirmed()) << c.warning;
    EXPECT_EQ(record().signature, own);
    EXPECT_EQ(record().fee_sol, 0.000005);
    for (const auto& call : fake.calls_of("getSignatureStatuses")) EXPECT_EQ(call["params"][0][0], own);
    for (const auto& call : fake.calls_of("getTransaction")) EXPECT_EQ(call["params"][0], own);
    std::size_t warnings = 0;
    for (const auto& line : log.records()) {
      warnings += line.level == platform::log::Level::Warn && line.message.starts_with(c.warning) &&
                  line.message.ends_with("following " + own);
    }
    EXPECT_EQ(warnings, 1u) << c.warning;
  }
  EXPECT_EQ(trader_->daily.today_sol(), 4.0);
}

// The node takes the transaction, but no reply of its own to the send comes
// back: the trade follows the transaction's own signature as after an
// answered send, and the WARN line names what became of the send.
TEST_F(SwapTest, ASendThatMayHaveReachedTheNodeIsFollowed) {
  const std::string answer = json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", own_signature()}}.dump();
  Reply cut_short = Reply::json(answer);
  cut_short.body_delay = 60s;
  struct Case {
    std::string name;
    Reply reply;
    std::string failure;  // the start of the send's failure in the WARN line
  };
  const Case cases[] = {
      {"a gateway's 502", Reply::status_only(502), "HTTP status server error (502 Bad Gateway) for url (http://127.0.0.1:"},
      {"no reply within the time-out", Reply::json(answer).after(60s), "error sending request for url (http://127.0.0.1:"},
      {"the connection dropped once the request was read", Reply::dropped(),
       "error sending request for url (http://127.0.0.1:"},
      {"a reply cut short", cut_short, "error decoding response body: "},
  };
  std::uint64_t id = trader_->next_id;
  for (const auto& c : cases) {
    serve_sale();
    const std::string own = own_signature();
    auto landed = std::make_shared<std::atomic<bool>>(false);
    fake.reply_handler("sendTransaction", [landed, reply = c.reply](const json&) {
      landed->store(true);
      return reply;
    });
    fake.handler("getSignatureStatuses", [landed, own](const json& call) {
      if (landed->load() && call["params"][0][0] == own) {
        return json{{"value", {{{"err", nullptr}, {"confirmationStatus", "confirmed"}}}}};
      }
      return json{{"value", {nullptr}}};
    });
    fake.results("getTransaction", {{{"meta", {{"fee", 5000}}}}});
    platform::log::Capture log;
    EXPECT_EQ(trade_now(TradeSide::Sell, 1.0, true), TradeStatus::confirmed()) << c.name;
    EXPECT_EQ(record().signature, own) << c.name;
    EXPECT_EQ(record().fee_sol, 0.000005) << c.name;
    const std::string start = fmt::format("trade #{}: no reply to the send ({}", id++, c.failure);
    std::size_t warnings = 0;
    for (const auto& line : log.records()) {
      warnings += line.level == platform::log::Level::Warn && line.message.starts_with(start) &&
                  line.message.ends_with("); it may have reached the network: following " + own);
    }
    EXPECT_EQ(warnings, 1u) << c.name;
  }
  EXPECT_EQ(trader_->daily.today_sol(), 4.0);
}

// A send the node refused, or one that never left, ends the trade with
// nothing followed; its size still counts for the day.
TEST_F(SwapTest, AFailedFirstSendEndsTheTradeButCounts) {
  const std::string simulated = json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"value", {{"err", nullptr}}}}}}.dump();
  std::unique_ptr<fakes::ClosingPeer> node;
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string starts;
    std::string ends;
  };
  const Case cases[] = {
      {"an error answer",
       [&] {
         fake.replies_of("sendTransaction",
                         {Reply::json(R"({"error":{"code":-32002,"message":"blockhash not found"}})")});
       },
       "sendTransaction: blockhash not found", "sendTransaction: blockhash not found"},
      {"a client error status", [&] { fake.replies_of("sendTransaction", {Reply::status_only(429)}); },
       "HTTP status client error (429 Too Many Requests)", ""},
      // The node goes away after the simulation: the send finds its port closed.
      {"a refused connection",
       [&] {
         node = std::make_unique<fakes::ClosingPeer>(
             std::vector<std::optional<std::string>>{fakes::ClosingPeer::ok("application/json", simulated)});
         auto c = config();
         c.rpc_url = node->url("/rpc");
         trader_ = make_trader(c);
       },
       "error sending request for url (http://127.0.0.1:", "connection refused"},
  };
  double counted = 0;
  for (const auto& c : cases) {
    serve_sale(0.5);
    c.serve();
    TradeStatus status = trade_now(TradeSide::Sell, 0.5, true);
    EXPECT_EQ(status.kind, TradeStatus::Kind::Failed) << c.name;
    EXPECT_TRUE(status.text.starts_with(c.starts)) << c.name << ": " << status.text;
    EXPECT_TRUE(status.text.ends_with(c.ends)) << c.name << ": " << status.text;
    EXPECT_EQ(record().signature, std::nullopt) << c.name;
    counted += 0.5;
    EXPECT_EQ(trader_->daily.today_sol(), counted) << c.name;
    EXPECT_EQ(trader_->state.live_today_sol, counted) << c.name;
  }
  EXPECT_EQ(fake.count("getSignatureStatuses"), 0u);
  EXPECT_EQ(fake.count("sendTransaction"), 2u);
}

TEST_F(SwapTest, AnUnstorableDayCountStopsTheTradeBeforeSending) {
  // The data folder's place is taken by a file.
  {
    std::ofstream blocker(dir_ / "blocked");
  }
  auto [tx, rx] = platform::rt::watch_channel(trade::TradeState{});
  trade::TraderOptions opts = options();
  opts.daily_usage_path = dir_ / "blocked" / "daily.json";
  trader_ = std::make_unique<trade::Trader>(config(), std::vector<std::string>{}, jupiter(), std::move(tx), opts);
  serve_sale(0.5);
  TradeStatus status = trade_now(TradeSide::Sell, 0.5, true);
  EXPECT_EQ(status.kind, TradeStatus::Kind::Failed);
  EXPECT_EQ(fake.count("sendTransaction"), 0u);
  EXPECT_EQ(trader_->daily.today_sol(), 0.5);
}

TEST_F(SwapTest, AnUnreadableDayCountRefusesLiveTradesOnly) {
  {
    std::ofstream damaged(daily_path());
    damaged << "{\"date\":";
  }
  trader_ = make_trader();
  serve_sale(0.5);
  TradeStatus live = trade_now(TradeSide::Sell, 0.5, true);
  EXPECT_EQ(live.kind, TradeStatus::Kind::Rejected) << live.text;
  EXPECT_EQ(fake.count("simulateTransaction"), 0u);
  EXPECT_EQ(trade_now(TradeSide::Sell, 0.5, false), TradeStatus::simulated());
  EXPECT_EQ(daily_text(), "{\"date\":") << "the damaged file is left for the user";
}

// The panel says so from the start, not only once a live trade is refused;
// once the file reads again the line goes and its total shows.
TEST_F(SwapTest, AnUnreadableDayCountIsAnErrorLineUntilTheFileReadsAgain) {
  {
    std::ofstream damaged(daily_path());
    damaged << "{\"date\":";
  }
  trader_ = make_trader(config(), {"a warning of the settings"});
  const auto daily_lines = [&] {
    std::vector<std::string> lines;
    for (const auto& line : trader_->state.errors) {
      if (line.starts_with("the daily usage file ")) lines.push_back(line);
    }
    return lines;
  };
  ASSERT_EQ(daily_lines().size(), 1u);
  EXPECT_EQ(daily_lines()[0], *trader_->daily.unreadable());
  EXPECT_EQ(states.get().errors, trader_->state.errors) << "published";

  serve_sale(0.5);
  EXPECT_EQ(trade_now(TradeSide::Sell, 0.5, true).kind, TradeStatus::Kind::Rejected);
  EXPECT_EQ(daily_lines().size(), 1u) << "still damaged: one line, not one per refusal";

  {
    std::ofstream repaired(daily_path());
    repaired << R"({"date":")" << trade::today_local() << R"(","sol":1.5})";
  }
  // Counted, then sent to a node that has no answer for it.
  EXPECT_EQ(trade_now(TradeSide::Sell, 0.5, true).kind, TradeStatus::Kind::Failed);
  EXPECT_EQ(fake.count("sendTransaction"), 1u);
  EXPECT_TRUE(daily_lines().empty());
  EXPECT_EQ(trader_->state.errors.front(), "a warning of the settings");
  EXPECT_EQ(trader_->state.live_today_sol, 2.0);
}

TEST_F(SwapTest, ThePlainHttpEndpointOfAnotherHostRunsDryButNeverLive) {
  auto c = config();
  // 0.0.0.0 reaches this machine, but is not a loopback name: the check sees
  // a plain-http endpoint elsewhere.
  c.rpc_url = "http://0.0.0.0:" + std::to_string(fake.server.port()) + "/rpc";
  trader_ = make_trader(c);
  ASSERT_TRUE(trader_->endpoint_refusal());
  EXPECT_EQ(trader_->state.errors, std::vector<std::string>{*trader_->endpoint_refusal()});
  serve_sale(0.5);
  EXPECT_EQ(trade_now(TradeSide::Sell, 0.5, true), TradeStatus::rejected(*trader_->endpoint_refusal()));
  EXPECT_TRUE(fake.server.requests().empty());
  EXPECT_EQ(trade_now(TradeSide::Sell, 0.5, false), TradeStatus::simulated());
}

TEST_F(SwapTest, NeitherTheApiKeyNorTheWalletSecretReachesAText) {
  auto [tx, rx] = platform::rt::watch_channel(trade::TradeState{});
  trader_ = std::make_unique<trade::Trader>(config(), std::vector<std::string>{}, jupiter("SECRET-API-KEY"),
                                            std::move(tx), options());
  fake.server.route("GET", "/swap/v1/quote", Reply::json(R"({"error":"x-api-key SECRET-API-KEY refused"})", 401));
  platform::log::Capture log;
  TradeStatus status = trade_now(TradeSide::Sell, 0.5, false);
  EXPECT_EQ(status.kind, TradeStatus::Kind::Failed);
  std::ifstream key_file(key_path());
  const std::string key_text(std::istreambuf_iterator<char>(key_file), {});
  std::string seen = status.text;
  for (const auto& line : log.records()) seen += "\n" + line.message;
  for (const auto& line : trader_->state.errors) seen += "\n" + line;
  EXPECT_EQ(seen.find("SECRET-API-KEY"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(key_text.substr(1, 20)), std::string::npos);
}

TEST(SwapHelpers, TokenSumsLogTailsAndSigningErrors) {
  const json balances = json::parse(R"([
    {"owner":"me","mint":"Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB","uiTokenAmount":{"uiAmount":1.5}},
    {"owner":"me","mint":"Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB","uiTokenAmount":{"uiAmount":2}},
    {"owner":"me","mint":"Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB","uiTokenAmount":{"uiAmount":null}},
    {"owner":"you","mint":"Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB","uiTokenAmount":{"uiAmount":5}},
    {"owner":"me","mint":"other","uiTokenAmount":{"uiAmount":5}},
    {"mint":"Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB","uiTokenAmount":{"uiAmount":5}}])");
  EXPECT_EQ(trade::sum_token_balance(balances, "me"), 3.5);
  EXPECT_EQ(trade::sum_token_balance(json::object(), "me"), 0.0);
  using Lines = std::vector<std::string>;
  EXPECT_EQ(trade::last_log_lines(Lines{"a", "b", "c"}, 2), (Lines{"b", "c"}));
  EXPECT_EQ(trade::last_log_lines(Lines{"a"}, 2), (Lines{"a"}));
  EXPECT_EQ(trade::wrap_signing_error(platform::rt::Error("not a signer")).full(), "signing: not a signer");
}

}  // namespace
