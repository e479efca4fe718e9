/*
 * Serves scripted HTTP replies over real loopback sockets, on one background thread that runs an
 * io_context. One coroutine accepts connections and spawns another for each, which loops: read the
 * head, read the body, record the request, choose a reply, wait, write. Test threads share the
 * routes, records and counters with that thread under a single mutex, which the server releases
 * before it waits on a timer or socket or runs a route's handler. The context and the thread
 * object sit outside that mutex. A restart builds a new context but keeps the routes, records and
 * port.
 */
#include "tests/fakes/http_server.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/http.hpp"
#include "platform/net/url.hpp"
#include "tests/fakes/http_text.hpp"

namespace fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using http_text::iequals;
using http_text::trim;

// Splits before decoding, so an encoded "&" or "=" stays inside its name or value. Order and
// repeats are kept: "a=1&&b&c=x=y" gives ("a","1"), ("b","") and ("c","x=y").
Fields parse_query(std::string_view query) {
  Fields out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = pair.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace_back(platform::net::percent_decode(name, true), platform::net::percent_decode(value, true));
  }
  return out;
}

// Parses the request line and the header lines of one request head.
bool parse_head(std::string_view head, RecordedRequest& req) {
  auto line_end = head.find("\r\n");
  auto request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  // With fewer than two spaces there is no target between method and version: in "GET /x" both
  // searches stop at index 3. The version text itself is not checked.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  auto question = req.target.find('?');
  req.path = req.target.substr(0, question);
  if (question != std::string::npos) req.query = req.target.substr(question + 1);
  req.params = parse_query(req.query);

  auto rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    // The line end of the last header leaves rest empty and ends the loop; this skips blank lines
    // that come earlier.
    if (line.empty()) continue;
    auto colon = line.find(':');
    // One line without a colon fails the whole head. By then req is partly filled, so a caller
    // must not use it after false.
    if (colon == std::string_view::npos) return false;
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

std::string response_head(const Reply& reply) {
  auto reason = platform::net::reason_phrase(static_cast<std::uint16_t>(reply.status));
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason.empty() ? "Unknown" : reason) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // The length comes from the body itself, so the client knows where the reply ends and the
  // connection can carry another request. An empty body still sends "Content-Length: 0".
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
  return head;
}

// Answers from handler if one is set, otherwise from replies, where next is the index of the first
// reply not yet used. Method, path and prefix together identify a route.
struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  std::vector<Reply> replies;
  WhenExhausted exhausted = WhenExhausted::RepeatLast;
  std::size_t next = 0;
  std::function<Reply(const RecordedRequest&)> handler;
};

}  // namespace

// ---------------------------------------------------------------------------

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Reply Reply::text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Reply Reply::status_only(int status) {
  Reply r;
  r.status = status;
  return r;
}

// The status stays 200 but is never sent, because serve() returns before it builds a head. A delay
// set with after() still passes before the connection closes.
Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

Reply& Reply::with_header(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
Reply&& Reply::with_header(std::string name, std::string value) && {
  // Inside this overload *this is an lvalue, so the call goes to the "&" version rather than back
  // to itself. Returning an rvalue lets a chain that starts from a temporary be moved into a
  // route.
  return std::move(with_header(std::move(name), std::move(value)));
}
Reply& Reply::after(std::chrono::milliseconds wait) & {
  // Replaces an earlier wait instead of adding to it.
  delay = wait;
  return *this;
}
Reply&& Reply::after(std::chrono::milliseconds wait) && { return std::move(after(wait)); }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

// Names compare exactly, unlike header names. A parameter sent without a value gives an empty
// string, while an absent one gives nullopt.
std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

struct HttpServer::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Route> routes;
  std::vector<RecordedRequest> recorded;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  // Zero until the first start, when the system picks a port; kept afterwards so that a restart
  // binds the same one.
  std::uint16_t port = 0;

  // Only the thread that calls start/stop touches these.
  std::unique_ptr<asio::io_context> io;
  std::thread thread;

  // Keeps the in-flight count right however a connection's coroutine ends,
  // including its destruction when the server stops.
  struct InFlight {
    Impl* impl = nullptr;
    ~InFlight() {
      // Null means this request has not been counted yet, so there is nothing to take back.
      if (!impl) return;
      std::lock_guard lock(impl->mutex);
      --impl->in_flight;
    }
  };

  void add_route(Route route) {
    std::lock_guard lock(mutex);
    // Removing the old route first keeps each combination of method, path and prefix unique, and
    // the new route starts again at its first reply.
    std::erase_if(routes, [&](const Route& r) {
      return r.method == route.method && r.path == route.path && r.prefix == route.prefix;
    });
    routes.push_back(std::move(route));
  }

  // Call with the mutex held and drop the pointer before unlocking: adding or clearing routes can
  // invalidate it.
  Route* find(const RecordedRequest& req) {
    Route* best = nullptr;
    auto rank = [](const Route& r) {
      // exact before prefix, longer prefix first, named method before "*"
      return std::make_tuple(r.prefix ? 0 : 1, r.path.size(), r.method == "*" ? 0 : 1);
    };
    for (auto& r : routes) {
      if (r.method != "*" && r.method != req.method) continue;
      bool matches = r.prefix ? req.path.starts_with(r.path) : req.path == r.path;
      if (!matches) continue;
      // Tuples compare left to right. For GET /api/v1, prefix "/api/v" under "*" ranks (0,6,0) and
      // beats prefix "/api" under GET at (0,4,1); an exact "/api/v1" ranks (1,7,...) and beats
      // both.
      if (!best || rank(r) > rank(*best)) best = &r;
    }
    return best;
  }

  // Records the request and picks its reply.
  Reply answer(const RecordedRequest& req) {
    std::unique_lock lock(mutex);
    // Recorded before a route is looked up, so unmatched requests count too, and a woken waiter
    // may see a request whose reply is still to be written.
    recorded.push_back(req);
    arrived.notify_all();
    Route* route = find(req);
    if (!route) return Reply::text("no route for " + req.method + " " + req.path, 404);
    if (route->handler) {
      // The copy keeps the handler alive if another thread replaces the route meanwhile. Unlocking
      // lets the handler itself call requests() or route(), which take the same mutex.
      auto handler = route->handler;
      lock.unlock();
      return handler(req);
    }
    // With two replies, requests one and two get indexes 0 and 1; the third repeats index 1 under
    // RepeatLast and gets 404 under NotFound. An empty list gives 404 from the start.
    if (route->next < route->replies.size()) return route->replies[route->next++];
    if (route->exhausted == WhenExhausted::RepeatLast && !route->replies.empty()) return route->replies.back();
    return Reply::text("no more replies for " + req.method + " " + req.path, 404);
  }

  asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
    for (;;) {
      // as_tuple hands back an error code instead of throwing, so a failed accept ends the loop
      // quietly.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> pause(std::chrono::milliseconds wait) {
    if (wait.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Outlives each request because a read may bring in bytes beyond the current one; what is left
    // over starts the next request.
    std::string buffer;
    try {
      for (;;) {
        std::size_t head_size =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
        RecordedRequest req;
        // head_size includes the blank line. Cutting two bytes leaves the last header its own line
        // end.
        bool parsed = parse_head(std::string_view(buffer).substr(0, head_size - 2), req);
        buffer.erase(0, head_size);
        if (!parsed || req.header("Transfer-Encoding")) {
          // Only what the system's client sends is understood: bodies with a
          // Content-Length.
          auto reply = Reply::text("unsupported request", parsed ? 501 : 400);
          co_await asio::async_write(socket, asio::buffer(response_head(reply) + reply.body), asio::use_awaitable);
          co_return;
        }
        std::size_t length = 0;
        // A value that is not a number makes stoul throw, which ends the connection without a
        // reply or a record.
        if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
        if (buffer.size() < length) {
          // A client that sent this header may hold its body back until it sees the interim reply,
          // so that reply must go out before the read below.
          if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
            co_await asio::async_write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                       asio::use_awaitable);
          }
          co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                    asio::transfer_exactly(length - buffer.size()), asio::use_awaitable);
        }
        req.body = buffer.substr(0, length);
        buffer.erase(0, length);

        InFlight guard;
        {
          std::lock_guard lock(mutex);
          ++in_flight;
          max_in_flight = std::max(max_in_flight, in_flight);
        }
        // Set only after the count has gone up, so the guard never takes back an increment that
        // did not happen. The guard sits outside the locked block because its destructor takes the
        // same mutex.
        guard.impl = this;
        bool close_after = false;
        if (auto connection = req.header("Connection"); connection && iequals(*connection, "close")) {
          close_after = true;
        }
        Reply reply = answer(req);
        co_await pause(reply.delay);
        if (reply.drop) co_return;
        std::string head = response_head(reply);
        // The head goes out on its own first, so the client sees status and headers while the body
        // is still pending.
        if (reply.body_delay.count() > 0) {
          co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
          co_await pause(reply.body_delay);
          co_await asio::async_write(socket, asio::buffer(reply.body), asio::use_awaitable);
        } else {
          head += reply.body;
          co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
        }
        if (close_after) co_return;
      }
    } catch (const std::exception&) {
      // The peer went away or sent something unreadable: the connection ends.
    }
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) { start(); }

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void HttpServer::route(std::string method, std::string path, std::vector<Reply> replies, WhenExhausted exhausted) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.replies = std::move(replies);
  r.exhausted = exhausted;
  impl_->add_route(std::move(r));
}

void HttpServer::route(std::string method, std::string path, Reply reply) {
  route(std::move(method), std::move(path), std::vector<Reply>{std::move(reply)});
}

void HttpServer::route_prefix(std::string method, std::string prefix, std::vector<Reply> replies,
                              WhenExhausted exhausted) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(prefix);
  r.prefix = true;
  r.replies = std::move(replies);
  r.exhausted = exhausted;
  impl_->add_route(std::move(r));
}

void HttpServer::route_prefix(std::string method, std::string prefix, Reply reply) {
  route_prefix(std::move(method), std::move(prefix), std::vector<Reply>{std::move(reply)});
}

void HttpServer::route_handler(std::string method, std::string path,
                               std::function<Reply(const RecordedRequest&)> handler, bool prefix) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.prefix = prefix;
  r.handler = std::move(handler);
  impl_->add_route(std::move(r));
}

void HttpServer::clear_routes() {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.clear();
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Returns at once if enough requests are already recorded. The count restarts after
  // clear_requests().
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->recorded.size() >= count; });
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
  // Starts from the requests still in progress, not from zero: with two unanswered, the new
  // maximum is already 2.
  impl_->max_in_flight = impl_->in_flight;
}

std::size_t HttpServer::max_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->max_in_flight;
}

void HttpServer::start() {
  if (impl_->io) return;
  auto io = std::make_unique<asio::io_context>(1);
  tcp::acceptor acceptor(*io);
  // Port 0 on the first start asks the system for a free port; later starts pass the remembered
  // one.
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port());
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->port = acceptor.local_endpoint().port();
  }
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(*io, impl_->accept_loop(std::move(acceptor)), asio::detached);
  impl_->thread = std::thread([raw = io.get()] { raw->run(); });
  // Stored last, so if opening or binding throws, running() stays false and start() can be tried
  // again. The thread's raw pointer stays valid, since the move transfers ownership and leaves the
  // context in place.
  impl_->io = std::move(io);
}

void HttpServer::stop() {
  if (!impl_->io) return;
  impl_->io->stop();
  // Must come before the reset, so no coroutine is running when it is destroyed. It waits for a
  // route handler in progress. The mutex must not be held here or during the reset, because
  // in-flight guards lock it.
  impl_->thread.join();
  // Destroying the context destroys every connection's coroutine, which
  // closes its socket: a reply still waiting on its delay is abandoned.
  impl_->io.reset();
}

bool HttpServer::running() const { return impl_->io != nullptr; }

}  // namespace fakes
