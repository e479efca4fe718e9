#include "core/trade/endpoint.hpp"

#include <gtest/gtest.h>

namespace trade = tolvane_core::trade;

TEST(Endpoint, HostAloneAndOriginDropCredentialsPathAndQuery) {
  struct Case {
    std::string url, host, origin;
  };
  const Case cases[] = {
      {"https://api.mainnet-beta.solana.com", "api.mainnet-beta.solana.com", "https://api.mainnet-beta.solana.com"},
      {"https://user:pa@ss@Node.Example.com:8443/abc/token?api-key=k", "node.example.com:8443",
       "https://node.example.com:8443"},
      {"http://127.0.0.1:8899", "127.0.0.1:8899", "http://127.0.0.1:8899"},
      {"HTTP://[::1]:8899/", "[::1]:8899", "http://[::1]:8899"},
      {"https://k@rpc.example?x=1#f", "rpc.example", "https://rpc.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trade::endpoint_host(c.url), c.host) << c.url;
    EXPECT_EQ(trade::endpoint_origin(c.url), c.origin) << c.url;
  }
}

TEST(Endpoint, LiveNeedsHttpsOrPlainHttpToThisMachine) {
  for (const char* url : {"https://rpc.example", "http://127.0.0.1:8899", "http://127.1.2.3/", "http://localhost:8899",
                          "http://[::1]:8899", "HTTPS://RPC.EXAMPLE"}) {
    EXPECT_EQ(trade::live_endpoint_refusal(url), std::nullopt) << url;
  }
  for (const char* url : {"http://rpc.example", "http://u:secret@rpc.example/?api-key=secret", "http://0.0.0.0:1",
                          "http://127.0.0.1.example.com/", "http://10.0.0.1", "ftp://rpc.example", "rpc.example"}) {
    auto refusal = trade::live_endpoint_refusal(url);
    ASSERT_TRUE(refusal) << url;
    EXPECT_NE(refusal->find("live trading stays off"), std::string::npos);
    EXPECT_EQ(refusal->find("secret"), std::string::npos) << *refusal;
  }
}
