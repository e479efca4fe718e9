// A loopback WebSocket exchange for tests: plain ws:// on 127.0.0.1 with a
// port of its own choosing. It records every frame it receives, per
// connection, and plays scripted frames back.
//
//   fakes::WsExchange exchange;
//   exchange.reply_when(fakes::text_contains("subscribe"), {fakes::WsMessage::text(ack)});
//   exchange.on_connect({fakes::WsMessage::text(quote)});
//   ... connect a client to exchange.url("/ws/v5/public") ...
//   ASSERT_TRUE(exchange.wait_for_frames(1));
//   EXPECT_EQ(exchange.frames(0).at(0).data, subscribe);
//
// The server side of the protocol is written out by hand rather than with
// the client's library, so that tests check the client against an
// independent reading of the protocol, and so that the fake can misbehave
// (stay silent, ignore pings, drop the connection) on command.
//
// Every method may be called from any thread but the exchange's own (a
// predicate must not call back into the exchange). Commands take effect
// before they return.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakes {

enum class WsKind { Text, Binary, Ping, Pong, Close };

// One frame, received or to send.
struct WsMessage {
  WsKind kind = WsKind::Text;
  std::string data;                         // text, bytes, control payload or Close reason
  std::optional<std::uint16_t> close_code;  // Close only; absent when none was sent

  static WsMessage text(std::string text);
  static WsMessage binary(std::string bytes);
  static WsMessage ping(std::string payload = {});
  static WsMessage pong(std::string payload = {});
  static WsMessage close(std::uint16_t code, std::string reason = {});

  bool operator==(const WsMessage&) const = default;
};

using WsMatch = std::function<bool(const WsMessage&)>;

// Matches text frames equal to / holding `text`.
WsMatch text_is(std::string text);
WsMatch text_contains(std::string part);

struct WsConnectionRecord {
  std::string target;                                        // path and query of the upgrade request, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // of the upgrade request, in order
  bool upgraded = false;                                     // answered with 101
  // When the 101 answer was queued, before the client could have read it: a
  // silent exchange's silence, as the client sees it, starts later.
  std::chrono::steady_clock::time_point upgraded_at{};
  bool open = false;                                         // the TCP connection is still up
};

class WsExchange {
 public:
  // Listening at once.
  WsExchange();
  // Closes every connection and the listener, and joins the thread.
  ~WsExchange();
  WsExchange(const WsExchange&) = delete;
  WsExchange& operator=(const WsExchange&) = delete;

  std::uint16_t port() const;
  std::string url(std::string_view path = "/ws") const;  // "ws://127.0.0.1:PORT/ws"

  // Script.
  // Played to every connection right after its upgrade, in order.
  void on_connect(std::vector<WsMessage> frames);
  // Each time a received frame (of any kind) matches, `replies` go back on
  // that connection. Rules are tried in the order added; every match plays.
  void reply_when(WsMatch match, std::vector<WsMessage> replies);
  void clear_script();
  // Whether Ping frames are answered with a Pong of the same payload (on
  // by default).
  void answer_pings(bool on);
  // While silent nothing is sent on its own accord: no Pongs, no scripted
  // replies, no frames on connect. send() still sends.
  void go_silent(bool on = true);
  // Upgrade requests are answered with this HTTP status (101, the default,
  // accepts them; anything else is sent with an empty body and the
  // connection closed).
  void answer_upgrades_with(int status);
  // Upgrade requests are read and never answered (a hung server).
  void hang_upgrades(bool on);

  // Now, to every upgraded connection that is open.
  void send(WsMessage frame);
  void send_text(std::string text) { send(WsMessage::text(std::move(text))); }
  void send_binary(std::string bytes) { send(WsMessage::binary(std::move(bytes))); }
  // A Close frame to every open connection; the TCP connection is closed
  // once the client answers with its own Close (or after 2 s).
  void close_connections(std::uint16_t code = 1000, std::string reason = {});
  // Every TCP connection closed at once, without a Close frame.
  void drop_connections();
  // The listener closed: new connections are refused until start_listening,
  // which listens on the same port again (so url() stays valid).
  void stop_listening();
  void start_listening();

  // Records.
  // Connections accepted so far (TCP), numbered 0, 1, ... in that order.
  std::size_t connection_count() const;
  std::size_t open_connections() const;
  std::vector<WsConnectionRecord> connections() const;
  // Every frame received, in arrival order, and those of one connection.
  std::vector<WsMessage> frames() const;
  std::vector<WsMessage> frames(std::size_t connection) const;
  // The text frames alone.
  std::vector<std::string> texts() const;
  void clear_frames();

  // True once the condition holds, false when `limit` passed first: at
  // least `count` connections accepted, exactly `count` open, at least
  // `count` frames received, a frame that matches.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_frame(const WsMatch& match, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
