/*
 * Checks how the text of a WebSocket URL is split into a secure flag, host, port and request
 * target, how those are written back out, and which texts are refused.
 */
#include <gtest/gtest.h>

#include "platform/net/websocket.hpp"

namespace platform::net {
namespace {

// A failed parse is recorded as a test failure and yields an empty WsUrl, so the caller's
// comparison still has a value to work on.
WsUrl parsed(std::string_view url) {
  auto r = parse_ws_url(url);
  EXPECT_TRUE(r.has_value()) << url << ": " << (r ? "" : r.error().full());
  return r.value_or(WsUrl{});
}

TEST(WsUrl, TakesHostPortPathAndQuery) {
  EXPECT_EQ(parsed("wss://stream.example.com:9443/ws"), (WsUrl{true, "stream.example.com", 9443, "/ws"}));
  EXPECT_EQ(parsed("ws://127.0.0.1:8080/ws/v4/?a=1&b=2"), (WsUrl{false, "127.0.0.1", 8080, "/ws/v4/?a=1&b=2"}));
}

// The scheme matches in either case, a query without a path gets a "/" before it, and an IPv6 host
// loses its brackets.
TEST(WsUrl, DefaultsPortAndPathAndDropsTheFragment) {
  EXPECT_EQ(parsed("wss://example.com"), (WsUrl{true, "example.com", 443, "/"}));
  EXPECT_EQ(parsed("WS://example.com?x=1#part"), (WsUrl{false, "example.com", 80, "/?x=1"}));
  EXPECT_EQ(parsed("ws://[::1]:9000/p"), (WsUrl{false, "::1", 9000, "/p"}));
}

// Port 443 is the default for wss but not for ws, so the third case keeps it. IPv6 brackets come
// back.
TEST(WsUrl, HostHeaderNamesThePortOnlyWhenItIsNotTheDefault) {
  EXPECT_EQ(parsed("wss://example.com/ws").host_header(), "example.com");
  EXPECT_EQ(parsed("wss://example.com:8443/ws").host_header(), "example.com:8443");
  EXPECT_EQ(parsed("ws://example.com:443/ws").host_header(), "example.com:443");
  EXPECT_EQ(parsed("ws://[::1]:9000/").host_header(), "[::1]:9000");
}

// Unlike host_header(), display() writes the default port too.
TEST(WsUrl, DisplayLeavesOutTheQuery) {
  EXPECT_EQ(parsed("wss://example.com/ws?token=secret").display(), "wss://example.com:443/ws");
}

// Ports 0 and 65536 lie just outside the valid range.
TEST(WsUrl, RejectsWhatCannotBeConnectedTo) {
  for (std::string_view bad :
       {"https://example.com/", "example.com/ws", "ws://", "ws://:80/", "ws://user:pw@host/", "ws://host:0/",
        "ws://host:65536/", "ws://host:12x/", "ws://host:/", "ws://[::1/", "ws://host/a b", "ws://host/\r\nX: y",
        // Found by fuzzing: a bracketed host that is no IPv6 address.
        "ws://[[]", "ws://[example.com]/", "ws://[]/"}) {
    auto r = parse_ws_url(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().message.starts_with("invalid WebSocket URL")) << r.error().full();
    }
  }
  EXPECT_EQ(parse_ws_url("https://example.com/").error().causes,
            std::vector<std::string>{"unsupported scheme \"https\""});
}

}  // namespace
}  // namespace platform::net
