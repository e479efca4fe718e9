#include "core/trade/rpc.hpp"

#include <gtest/gtest.h>

#include "tests/core/rest_fixtures.hpp"
#include "tests/core/trade/solana_fake.hpp"

namespace {

using fakes::Reply;
using nlohmann::json;
using tolvane_core::testing::ok;
using tolvane_core::testing::run;
using tolvane_core::testing::SolanaFake;
using tolvane_core::trade::RpcClient;
using tolvane_core::trade::SignatureStatus;

RpcClient client_of(const SolanaFake& fake) {
  return RpcClient(fake.rpc_url(), platform::net::HttpClient(
                                       platform::net::HttpClientOptions{}.with_timeout(std::chrono::seconds(10))));
}

json envelope(const std::string& method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
}

TEST(RpcClient, EveryMethodSendsItsExactRequest) {
  SolanaFake fake;
  fake.results("getBalance", {json{{"context", {{"slot", 1}}}, {"value", 1'500'000'000}}});
  fake.results("getTokenAccountsByOwner", {json{{"value", json::array()}}});
  fake.results("simulateTransaction", {json{{"value", {{"err", nullptr}, {"logs", json::array()}}}}});
  fake.results("sendTransaction", {"5sig"});
  fake.results("getSignatureStatuses", {json{{"value", {nullptr}}}});
  fake.results("getBlockHeight", {123});
  fake.results("getTransaction", {nullptr});
  RpcClient rpc = client_of(fake);

  EXPECT_EQ(ok(run(rpc.get_balance("Owner1"))), 1.5);
  EXPECT_EQ(ok(run(rpc.get_token_balance("Owner1", "Mint1"))), 0.0);
  EXPECT_TRUE(run(rpc.simulate_transaction("AQID")));
  EXPECT_EQ(ok(run(rpc.send_transaction("AQID"))).signature, "5sig");
  EXPECT_EQ(ok(run(rpc.signature_status("5sig"))), std::optional<SignatureStatus>{});
  EXPECT_TRUE(run(rpc.signature_status("5sig", true)));
  EXPECT_EQ(ok(run(rpc.block_height())), 123u);
  EXPECT_EQ(ok(run(rpc.get_transaction("5sig"))), json());

  const std::vector<json> expected = {
      envelope("getBalance", json::array({"Owner1", {{"commitment", "confirmed"}}})),
      envelope("getTokenAccountsByOwner",
               json::array({"Owner1", {{"mint", "Mint1"}}, {{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}})),
      envelope("simulateTransaction",
               json::array({"AQID", {{"encoding", "base64"}, {"sigVerify", true}, {"commitment", "processed"}}})),
      envelope("sendTransaction",
               json::array({"AQID", {{"encoding", "base64"}, {"skipPreflight", true}, {"maxRetries", 0}}})),
      envelope("getSignatureStatuses", json::array({json::array({"5sig"})})),
      envelope("getSignatureStatuses", json::array({json::array({"5sig"}), {{"searchTransactionHistory", true}}})),
      envelope("getBlockHeight", json::array({{{"commitment", "confirmed"}}})),
      envelope("getTransaction", json::array({"5sig",
                                              {{"encoding", "jsonParsed"},
                                               {"maxSupportedTransactionVersion", 0},
                                               {"commitment", "confirmed"}}})),
  };
  EXPECT_EQ(fake.calls(), expected);
  for (const auto& request : fake.server.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("content-type"), "application/json");
    // "id" 1 every time, and the members in the order of the envelope.
    EXPECT_TRUE(request.body.starts_with(R"({"jsonrpc":"2.0","id":1,"method":")")) << request.body;
  }
}

TEST(RpcClient, BalancesReadTheirValues) {
  struct Case {
    json result;
    std::optional<double> sol;
  };
  const Case balances[] = {
      {json{{"value", 1'500'000'000}}, 1.5},
      {json{{"value", 0}}, 0.0},
      {json::object(), std::nullopt},
      {json{{"value", -1}}, std::nullopt},
      {json{{"value", 1.5}}, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : balances) {
    SolanaFake fake;
    fake.results("getBalance", {c.result});
    auto got = run(client_of(fake).get_balance("O"));
    if (c.sol) {
      EXPECT_EQ(got, *c.sol) << c.result.dump();
    } else {
      ASSERT_FALSE(got) << c.result.dump();
      EXPECT_EQ(got.error().full(), "getBalance: no value");
    }
  }

  const auto account = [](json ui_amount) {
    return json{{"account", {{"data", {{"parsed", {{"info", {{"tokenAmount", {{"uiAmount", ui_amount}}}}}}}}}}}};
  };
  SolanaFake fake;
  fake.results("getTokenAccountsByOwner",
               {json{{"value", json::array({account(1.25), account(2), account(nullptr), json::object()})}},
                json{{"value", nullptr}}});
  RpcClient rpc = client_of(fake);
  EXPECT_EQ(ok(run(rpc.get_token_balance("O", "M"))), 3.25);
  auto none = run(rpc.get_token_balance("O", "M"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "getTokenAccountsByOwner: no value");
}

TEST(RpcClient, ErrorsOfTheNodeAndOfTheTransport) {
  SolanaFake fake;
  fake.replies_of("getBalance", {Reply::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"node is behind"}})"),
                                 Reply::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005}})"),
                                 Reply::json(R"({"error":null,"result":{"value":1}})"),
                                 Reply::json(R"({"jsonrpc":"2.0","id":1,"error":{"message":"busy"}})", 429),
                                 Reply::text("not json")});
  RpcClient rpc = client_of(fake);
  EXPECT_EQ(run(rpc.get_balance("O")).error().full(), "getBalance: node is behind");
  EXPECT_EQ(run(rpc.get_balance("O")).error().full(), R"(getBalance: {"code":-32005})");
  EXPECT_EQ(run(rpc.get_balance("O")).error().full(), "getBalance: null");
  auto limited = run(rpc.get_balance("O"));
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().full().find("429"), std::string::npos) << limited.error().full();
  EXPECT_EQ(limited.error().full().find("busy"), std::string::npos) << "the body of a 429 is not read";
  auto garbled = run(rpc.get_balance("O"));
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().full().starts_with("error decoding response body")) << garbled.error().full();
}

TEST(RpcClient, ErrorTextsNameTheEndpointWithoutItsCredentials) {
  SolanaFake fake;
  fake.replies_of("getBalance", {Reply::status_only(503)});
  const std::string endpoint =
      "http://user:secret-token@127.0.0.1:" + std::to_string(fake.server.port()) + "/rpc?api-key=KEY123";
  RpcClient rpc(endpoint, platform::net::HttpClient());
  auto failed = run(rpc.get_balance("O"));
  ASSERT_FALSE(failed);
  const std::string text = failed.error().full();
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  EXPECT_EQ(text.find("KEY123"), std::string::npos) << text;
  EXPECT_NE(text.find("http://127.0.0.1:"), std::string::npos) << text;
}

TEST(RpcClient, SimulationStatusSendAndTransactionReadings) {
  SolanaFake fake;
  fake.results("simulateTransaction",
               {json{{"value", {{"err", {{"InstructionError", {0, {{"Custom", 1}}}}}}, {"logs", {"a", 7, "b"}}}}},
                json::object(), json{{"value", {{"err", nullptr}, {"logs", "x"}}}}});
  fake.results("getSignatureStatuses",
               {json{{"value", json::array()}},
                json{{"value", {{{"err", nullptr}, {"confirmationStatus", "confirmed"}}}}},
                json{{"value", {{{"err", {{"InstructionError", 1}}}, {"confirmationStatus", "processed"}}}}},
                json{{"value", {{{"confirmationStatus", nullptr}}}}}});
  fake.results("sendTransaction", {nullptr});
  fake.results("getBlockHeight", {-5});
  fake.results("getTransaction", {json{{"meta", {{"fee", 5000}}}}});
  RpcClient rpc = client_of(fake);

  auto failed = run(rpc.simulate_transaction("T"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->err, json({{"InstructionError", {0, {{"Custom", 1}}}}}));
  EXPECT_EQ(failed->logs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run(rpc.simulate_transaction("T")).error().full(), "simulateTransaction: no value")
      << "a reply without a simulation does not pass";
  EXPECT_EQ(ok(run(rpc.simulate_transaction("T"))), tolvane_core::trade::SimulationResult{});

  EXPECT_EQ(ok(run(rpc.signature_status("S"))), std::optional<SignatureStatus>{});
  EXPECT_EQ(ok(run(rpc.signature_status("S"))), (SignatureStatus{std::nullopt, "confirmed"}));
  EXPECT_EQ(ok(run(rpc.signature_status("S"))), (SignatureStatus{json{{"InstructionError", 1}}, "processed"}));
  EXPECT_EQ(ok(run(rpc.signature_status("S"))), SignatureStatus{});

  // A reply that holds no signature is no refusal: the transaction may be on
  // its way all the same.
  auto no_signature = ok(run(rpc.send_transaction("T"))).signature;
  ASSERT_FALSE(no_signature);
  EXPECT_EQ(no_signature.error().full(), "sendTransaction: result: expected a string, found null");
  EXPECT_FALSE(run(rpc.block_height()));
  EXPECT_EQ(ok(run(rpc.get_transaction("S"))), json({{"meta", {{"fee", 5000}}}}));
}

}  // namespace
