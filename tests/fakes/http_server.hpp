// A loopback HTTP/1.1 server for tests: it listens on 127.0.0.1 on a port of
// its own choosing, answers scripted routes and records every request.
//
//   fakes::HttpServer server;
//   server.route("GET", "/api/v4/spot/currencies/BTC", fakes::Reply::json(R"({"currency":"BTC"})"));
//   server.route("GET", "/flaky", {fakes::Reply::text("busy", 503), fakes::Reply::json("{}")});
//   ... client.get(server.url("/flaky")) ...
//   EXPECT_EQ(server.requests().at(0).param("query"), "SOL");
//
// Routes and records may be used from any thread while the server runs;
// start and stop belong to the thread that owns the server. Replies are
// written by the server's own thread; delays are timers, so one slow reply
// never holds up another.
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

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 200;
  std::string body;
  Fields headers;                           // Content-Length is added by the server
  std::chrono::milliseconds delay{0};       // before anything is written
  std::chrono::milliseconds body_delay{0};  // between the head and the body
  bool drop = false;                        // close the connection instead of answering

  static Reply json(std::string body, int status = 200);
  static Reply text(std::string body, int status = 200);
  static Reply status_only(int status);
  // The connection is closed without a reply.
  static Reply dropped();

  Reply& with_header(std::string name, std::string value) &;
  Reply&& with_header(std::string name, std::string value) &&;
  Reply& after(std::chrono::milliseconds wait) &;
  Reply&& after(std::chrono::milliseconds wait) &&;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // as sent, still percent-encoded
  std::string query;   // as sent, without the "?"
  Fields params;       // the query decoded ("+" as a space), in order
  Fields headers;      // in order, names as sent
  std::string body;

  // First value of that name; header names compare without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
};

// What a route answers once its scripted replies are used up.
enum class WhenExhausted { RepeatLast, NotFound };

class HttpServer {
 public:
  // Starts listening at once.
  HttpServer();
  // Stops, even with delayed replies in progress (their connections close).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  std::string url(std::string_view path_and_query) const { return base_url() + std::string(path_and_query); }

  // Routes match the method ("*" for any) and the path as sent, without the
  // query: exactly, or by prefix. An exact route wins over a prefix, a
  // longer prefix over a shorter one, a named method over "*". Registering
  // the same method and path again replaces the route and its sequence.
  // Unmatched requests get 404.
  void route(std::string method, std::string path, std::vector<Reply> replies,
             WhenExhausted exhausted = WhenExhausted::RepeatLast);
  void route(std::string method, std::string path, Reply reply);
  void route_prefix(std::string method, std::string prefix, std::vector<Reply> replies,
                    WhenExhausted exhausted = WhenExhausted::RepeatLast);
  void route_prefix(std::string method, std::string prefix, Reply reply);
  // Computes each reply; runs on the server's thread, so it should be quick.
  void route_handler(std::string method, std::string path, std::function<Reply(const RecordedRequest&)> handler,
                     bool prefix = false);
  void clear_routes();

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // True once at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clear_requests();
  // The most requests that were waiting for their reply at one time.
  std::size_t max_in_flight() const;

  // Closes the listener and every connection; start() listens again on the
  // same port, so base_url() stays valid (for reconnection tests), and throws
  // boost::system::system_error if the port has been taken meanwhile.
  void stop();
  void start();
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
