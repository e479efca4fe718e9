/*
 * Sends real requests through the HTTP client to scripted local servers and checks both what the
 * caller gets back and what the server recorded. Most tests script replies by path, wait for one
 * request to end, then look at the result: a reply with an error status is still a response, while
 * a failure on the way is an error whose kind tells time-out, refusal, TLS and the like apart.
 * Later tests put requests on a shared io_context to check concurrency, cancellation and teardown.
 * The last two turn to the fake server itself, using the client as the tool. Time checks compare
 * widely spaced numbers, so that a slow machine doesn't change the outcome.
 */
#include "platform/net/http.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "tests/fakes/closing_peer.hpp"
#include "tests/fakes/http_server.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::Reply;
using Clock = std::chrono::steady_clock;

// Runs one coroutine to its end on an io_context served by `threads` threads.
template <class T>
T run(asio::awaitable<T> task, int threads = 1) {
  asio::io_context io;
  // The future carries the coroutine's result, or the exception that left it, out of the
  // io_context. Nothing runs until run() is called below.
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  std::vector<std::thread> extra;
  // The calling thread counts as one of `threads`, so the loop starts at 1: with 3 it adds two
  // threads, with the default of 1 none.
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  // run() returns once the context has no work left, so the coroutine has ended and the future is
  // ready here.
  return future.get();
}

// Blocks until the request has ended, so a temporary client passed by reference, as in the
// redirect test, outlives the coroutine that uses it.
Result<HttpResponse> fetch(const HttpClient& client, HttpRequest request) { return run(client.send(std::move(request))); }

TEST(HttpClientNet, GetCarriesHeadersQueryAndUserAgent) {
  fakes::HttpServer server;
  server.route("GET", "/api/x",
               Reply::json(R"({"ok":true})").with_header("Retry-After", "7").with_header("X-Reply", "yes"));
  HttpClient client(HttpClientOptions{}.with_timeout(10s).with_user_agent("tolvane"));

  auto r = fetch(client, HttpRequest::get(server.url("/api/x"))
                             .with_query("query", "SOL USDT&x")
                             .with_header("x-api-key", "k1"));
  // A failed ASSERT leaves the test at once, which keeps the lines below from reading a response
  // that isn't there; the text after << explains the failure.
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  // The reply was scripted with "Retry-After": looking a header up ignores case.
  EXPECT_EQ(r->header("retry-after"), std::optional<std::string_view>("7"));
  EXPECT_EQ(r->header("content-type"), std::optional<std::string_view>("application/json"));
  // The response's url includes the encoded query. The space becomes %20 and the & becomes %26; a
  // bare & would split the value into two parameters, "SOL USDT" and "x".
  EXPECT_EQ(r->url, server.url("/api/x?query=SOL%20USDT%26x"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/x");
  EXPECT_EQ(seen[0].query, "query=SOL%20USDT%26x");
  EXPECT_EQ(seen[0].param("query"), "SOL USDT&x");
  EXPECT_EQ(seen[0].header("X-Api-Key"), "k1");
  EXPECT_EQ(seen[0].header("User-Agent"), "tolvane");
  EXPECT_EQ(seen[0].body, "");
}

TEST(HttpClientNet, PostSendsTheJsonBodyUnchanged) {
  fakes::HttpServer server;
  server.route("POST", "/rpc", Reply::json(R"({"id":1})", 201));
  HttpClient client;
  std::string big(5000, 'x');  // large enough that curl would otherwise ask for 100 Continue
  std::string body = R"({"jsonrpc":"2.0","params":[")" + big + R"("]})";

  auto r = fetch(client, HttpRequest::post(server.url("/rpc")).with_json(body));
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"id":1})");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, body);
  // Comparing the whole list also catches a duplicate, such as the form content type curl adds to
  // a POST by default.
  EXPECT_EQ(seen[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
  // curl asks for 100 Continue with an Expect header, so its absence shows that the large body
  // went out without that wait.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);  // the default client sends none
}

TEST(HttpClientNet, RepeatedHeadersAndAGetWithABody) {
  fakes::HttpServer server;
  server.route("GET", "/echo", Reply::text("ok"));
  HttpClient client(HttpClientOptions{}.with_user_agent("client-agent"));

  // The request's User-Agent competes with the client's, X-Dup comes twice and X-Empty has no
  // value; all three are easy to lose or merge when headers are handed to curl.
  auto request = HttpRequest::get(server.url("/echo"))
                     .with_header("User-Agent", "request-agent")
                     .with_header("X-Dup", "1")
                     .with_header("X-Dup", "2")
                     .with_header("X-Empty", "")
                     .with_json("{}");
  auto r = fetch(client, std::move(request));
  ASSERT_TRUE(r.has_value()) << r.error().full();

  auto seen = server.requests().at(0);
  // Giving curl a body turns the request into a POST unless the method is set as well.
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "{}");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header_values("X-Dup"), (std::vector<std::string>{"1", "2"}));
  // curl takes "Name:" with nothing after it as an order to leave the header out, so an empty
  // value needs its own form to reach the server.
  EXPECT_EQ(seen.header("X-Empty"), "");
  // The request's value replaces the client's: one header arrives, not two.
  EXPECT_EQ(seen.header_values("User-Agent"), std::vector<std::string>{"request-agent"});
}

TEST(HttpClientNet, ErrorStatusesAreResponsesWithTheirBodies) {
  fakes::HttpServer server;
  server.route("GET", "/boom", Reply::json(R"({"label":"SERVER_ERROR"})", 500));
  server.route("GET", "/missing", Reply::json(R"({"label":"INVALID_CURRENCY"})", 404));
  HttpClient client;

  auto boom = fetch(client, HttpRequest::get(server.url("/boom")));
  ASSERT_TRUE(boom.has_value()) << boom.error().full();
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body, R"({"label":"SERVER_ERROR"})");
  // Turning a status into an error is a separate step, done here by the test: send() returned the
  // 500 as a response, and status_error() builds the message from it.
  EXPECT_EQ(status_error(*boom).message,
            "HTTP status server error (500 Internal Server Error) for url (" + server.url("/boom") + ")");

  auto missing = fetch(client, HttpRequest::get(server.url("/missing")));
  ASSERT_TRUE(missing.has_value()) << missing.error().full();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"label":"INVALID_CURRENCY"})");

  // No route matches this path, so the 404 is the fake server's own answer, and it too is a
  // response.
  auto unrouted = fetch(client, HttpRequest::get(server.url("/nothing/here")));
  ASSERT_TRUE(unrouted.has_value());
  EXPECT_EQ(unrouted->status, 404);
}

TEST(HttpClientNet, ClientTimeOutBoundsTheWholeRequest) {
  fakes::HttpServer server;
  server.route("GET", "/slow", Reply::text("late").after(5s));
  HttpClient client(HttpClientOptions{}.with_timeout(200ms));

  auto start = Clock::now();
  auto r = fetch(client, HttpRequest::get(server.url("/slow")));
  // The reply is due after 5 s and the limit is 200 ms, so an elapsed time under 4 s means the
  // client gave up by itself.
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(http_error_kind(r.error()), HttpErrorKind::Timeout);
  EXPECT_EQ(r.error().message, "error sending request for url (" + server.url("/slow") + ")");
  // back() on an empty vector is undefined, hence the ASSERT before the last cause is read.
  ASSERT_FALSE(r.error().causes.empty());
  EXPECT_EQ(r.error().causes.back(), "operation timed out");
  EXPECT_LT(elapsed, 4s);
}

TEST(HttpClientNet, RequestTimeOutOverridesTheClients) {
  fakes::HttpServer server;
  server.route("GET", "/slow", Reply::text("late").after(5s));
  server.route("GET", "/bit-slow", Reply::text("fine").after(600ms));

  // The override is checked in both directions: 200 ms on the request cuts the client's 30 s
  // short, and further down 10 s on the request lets a 600 ms reply through a client that allows
  // 200 ms.
  HttpClient patient(HttpClientOptions{}.with_timeout(30s));
  auto start = Clock::now();
  auto shorter = fetch(patient, HttpRequest::get(server.url("/slow")).with_timeout(200ms));
  EXPECT_LT(Clock::now() - start, 4s);
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(http_error_kind(shorter.error()), HttpErrorKind::Timeout);

  HttpClient hasty(HttpClientOptions{}.with_timeout(200ms));
  auto longer = fetch(hasty, HttpRequest::get(server.url("/bit-slow")).with_timeout(10s));
  ASSERT_TRUE(longer.has_value()) << longer.error().full();
  EXPECT_EQ(longer->body, "fine");
}

TEST(HttpClientNet, TimeOutWhileReadingTheBody) {
  fakes::HttpServer server;
  Reply stalled = Reply::text("the body");
  // Delays the body rather than the whole reply, so the limit runs out at a later step: the kind
  // is still Timeout, but the message speaks of the body instead of sending.
  stalled.body_delay = 5s;
  server.route("GET", "/stall", stalled);
  HttpClient client(HttpClientOptions{}.with_timeout(300ms));

  auto r = fetch(client, HttpRequest::get(server.url("/stall")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "error decoding response body");
  EXPECT_EQ(http_error_kind(r.error()), HttpErrorKind::Timeout);
}

TEST(HttpClientNet, RefusedWhileTheServerIsDownAndFineOnceItIsBack) {
  fakes::HttpServer server;
  server.route("GET", "/x", Reply::text("back"));
  // Taken while the server runs; the same address is used when it is down and again after the
  // restart.
  std::string url = server.url("/x");
  server.stop();
  EXPECT_FALSE(server.running());

  HttpClient client(HttpClientOptions{}.with_timeout(5s));
  auto refused = fetch(client, HttpRequest::get(url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(http_error_kind(refused.error()), HttpErrorKind::Refused) << refused.error().full();
  EXPECT_EQ(refused.error().message, "error sending request for url (" + url + ")");

  server.start();
  // The server has to come back on its old port, or the request below would go to the wrong place.
  EXPECT_EQ(server.url("/x"), url);
  auto back = fetch(client, HttpRequest::get(url));
  ASSERT_TRUE(back.has_value()) << back.error().full();
  EXPECT_EQ(back->body, "back");
}

TEST(HttpClientNet, ADroppedConnectionIsATransportError) {
  fakes::HttpServer server;
  server.route("GET", "/drop", Reply::dropped());
  HttpClient client(HttpClientOptions{}.with_timeout(5s));

  auto r = fetch(client, HttpRequest::get(server.url("/drop")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(http_error_kind(r.error()), HttpErrorKind::Transport) << r.error().full();
}

// Only a request that wrote nothing certainly reached no server.
TEST(HttpClientNet, AnExchangeTellsWhetherTheRequestWasWritten) {
  fakes::HttpServer server;
  Reply stalled = Reply::text("the body");
  stalled.body_delay = 10s;
  server.route("GET", "/stall", stalled);
  server.route("GET", "/slow", Reply::text("late").after(10s));
  server.route("GET", "/drop", Reply::dropped());
  server.route("GET", "/busy", Reply::status_only(502));
  // A second server is started and stopped just to obtain an address where nothing listens any
  // more.
  fakes::HttpServer stopped;
  const std::string closed = stopped.url("/x");
  stopped.stop();
  // With a limit of 1 s, the two 10 s delays below both end in a time-out.
  HttpClient client(HttpClientOptions{}.with_timeout(1s));

  struct Case {
    std::string name;
    std::string url;
    bool answered;
    bool written;
  };
  // `answered` means a complete response came back, `written` that request bytes went out. The ftp
  // address is turned down before anything is sent, so it counts as unwritten like the refused
  // one. A 502 is an answer, while a body cut short is none, though its request was written.
  const Case cases[] = {
      {"refused", closed, false, false},
      {"invalid", "ftp://127.0.0.1/x", false, false},
      {"dropped", server.url("/drop"), false, true},
      {"no reply in time", server.url("/slow"), false, true},
      {"body cut short", server.url("/stall"), false, true},
      {"server error", server.url("/busy"), true, true},
  };
  for (const auto& c : cases) {
    auto exchanged = run(client.exchange(HttpRequest::get(c.url)));
    EXPECT_EQ(exchanged.result.has_value(), c.answered) << c.name;
    EXPECT_EQ(exchanged.request_written, c.written) << c.name;
  }

  // curl sends a request that died on a reused connection again on a fresh
  // one; when that one is refused, the first was written all the same.
  fakes::ClosingPeer peer({fakes::ClosingPeer::ok("text/plain", "ok", true), std::nullopt});
  // This exchange must succeed first, and through the same client: the second one needs its
  // connection to reuse.
  ASSERT_TRUE(run(client.exchange(HttpRequest::get(peer.url()))).result);
  auto retried = run(client.exchange(HttpRequest::get(peer.url())));
  ASSERT_FALSE(retried.result);
  EXPECT_EQ(http_error_kind(retried.result.error()), HttpErrorKind::Refused) << retried.result.error().full();
  EXPECT_TRUE(retried.request_written);
}

TEST(HttpClientNet, HttpsIsTlsEvenWhenThePeerIsNot) {
  // A peer that answers a TLS hello with plain text: the handshake fails.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed, so
  // the client can connect even before the thread reaches accept().
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  auto port = acceptor.local_endpoint().port();
  std::thread peer([&] {
    boost::system::error_code ec;
    auto socket = acceptor.accept(ec);
    if (ec) return;
    asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")), ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  });

  HttpClient client(HttpClientOptions{}.with_timeout(5s));
  auto r = fetch(client, HttpRequest::get("https://127.0.0.1:" + std::to_string(port) + "/"));
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  peer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(http_error_kind(r.error()), HttpErrorKind::Tls) << r.error().full();
}

TEST(HttpClientNet, BodyCap) {
  fakes::HttpServer server;
  // The two bodies sit on either side of the limit of 1000: 1001 bytes fail, exactly 1000 pass, so
  // the limit itself is allowed.
  server.route("GET", "/big", Reply::text(std::string(1001, 'b')));
  server.route("GET", "/exact", Reply::text(std::string(1000, 'e')));
  HttpClient client(HttpClientOptions{}.with_timeout(5s).with_max_body_bytes(1000));

  auto big = fetch(client, HttpRequest::get(server.url("/big")));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(http_error_kind(big.error()), HttpErrorKind::BodyTooLarge);
  EXPECT_EQ(big.error().full(), "error decoding response body: response body is larger than the limit of 1000 bytes");

  auto exact = fetch(client, HttpRequest::get(server.url("/exact")));
  ASSERT_TRUE(exact.has_value()) << exact.error().full();
  EXPECT_EQ(exact->body.size(), 1000u);
}

TEST(HttpClientNet, FollowsRedirectsUnlessTurnedOff) {
  fakes::HttpServer server;
  server.route("GET", "/old", Reply::status_only(302).with_header("Location", "/new"));
  server.route("GET", "/new", Reply::text("moved here"));

  auto followed = fetch(HttpClient(), HttpRequest::get(server.url("/old")));
  ASSERT_TRUE(followed.has_value()) << followed.error().full();
  EXPECT_EQ(followed->body, "moved here");
  // Location held just a path; it is resolved against the request's address, and the response
  // reports where it ended up, not where it started.
  EXPECT_EQ(followed->url, server.url("/new"));

  // With 0 redirects allowed, the 302 comes back as an ordinary response with its Location, not as
  // a too-many-redirects error.
  auto kept = fetch(HttpClient(HttpClientOptions{}.with_max_redirects(0)), HttpRequest::get(server.url("/old")));
  ASSERT_TRUE(kept.has_value()) << kept.error().full();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("location"), std::optional<std::string_view>("/new"));
}

TEST(HttpClientNet, ConcurrentRequestsNeverBlockTheWorkers) {
  fakes::HttpServer server;
  server.route("GET", "/slow", Reply::text("done").after(500ms));
  HttpClient client(HttpClientOptions{}.with_timeout(20s));
  constexpr int requests = 5;

  asio::io_context io;
  std::atomic<int> ticks{0};
  std::atomic<int> finished{0};
  std::vector<std::future<Result<HttpResponse>>> results;
  for (int i = 0; i < requests; ++i) {
    // The lambda captures nothing and takes what it needs as parameters, which are kept in the
    // coroutine's frame. Captures would live in the lambda object, which is gone at the end of
    // this pass of the loop, before io.run() starts the coroutine.
    auto task = [](HttpClient c, std::string url, std::atomic<int>& done) -> asio::awaitable<Result<HttpResponse>> {
      auto r = co_await c.get(std::move(url));
      // Counted for failed requests too, so the ticker below stops whatever the outcome.
      ++done;
      co_return r;
    };
    results.push_back(asio::co_spawn(io, task(client, server.url("/slow"), finished), asio::use_future));
  }
  auto ticker = [](std::atomic<int>& count, std::atomic<int>& done) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The ticker has to end by itself: while its timer is pending, io.run() has work and doesn't
    // return.
    while (done.load() < requests) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
      ++count;
    }
  };
  asio::co_spawn(io, ticker(ticks, finished), asio::detached);

  // Two threads serve five requests and the ticker. If waiting for a reply held a thread, at most
  // two requests would be in flight at once and the ticks would stall.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();

  for (auto& f : results) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->body, "done");
  }
  EXPECT_EQ(server.max_in_flight(), static_cast<std::size_t>(requests));  // all waited at the same time
  EXPECT_GE(ticks.load(), 10);  // ~50 expected over the 500 ms the requests waited
}

TEST(HttpClientNet, LosingARaceAgainstATimerCancelsTheRequest) {
  using namespace asio::experimental::awaitable_operators;
  fakes::HttpServer server;
  server.route("GET", "/never", Reply::text("too late").after(10s));
  server.route("GET", "/quick", Reply::text("quick"));
  HttpClient client;

  auto race = [](HttpClient c, std::string url) -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(100ms);
    // || takes the first to finish and cancels the other. The index is the operand's position: 0
    // for the request, 1 for the timer.
    auto winner = co_await (c.get(std::move(url)) || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  auto start = Clock::now();
  EXPECT_EQ(run(race(client, server.url("/never"))), 1u);
  // The operator also waits for the loser to end, so returning long before the 10 s reply shows
  // that the request was really cancelled.
  EXPECT_LT(Clock::now() - start, 5s);
  // The request had reached the server before it lost, and it was not sent again.
  EXPECT_EQ(server.request_count(), 1u);

  // The client is none the worse for it.
  auto next = fetch(client, HttpRequest::get(server.url("/quick")));
  ASSERT_TRUE(next.has_value()) << next.error().full();
  EXPECT_EQ(next->body, "quick");
}

TEST(HttpClientNet, ACancelledRequestCompletesWithTheCancelledKind) {
  fakes::HttpServer server;
  server.route("GET", "/never", Reply::text("too late").after(10s));
  HttpClient client;

  asio::io_context io;
  asio::cancellation_signal signal;
  std::promise<Result<HttpResponse>> outcome;
  // The handler gets an exception or a result, and passes either on through the promise; its slot
  // ties the coroutine to `signal`.
  asio::co_spawn(io, client.get(server.url("/never")),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Result<HttpResponse> r) {
                   if (e) {
                     outcome.set_exception(e);
                   } else {
                     outcome.set_value(std::move(r));
                   }
                 }));
  std::thread cancel([&] {
    // Waiting for the server to see the request makes sure it is in flight when cancelled. The
    // emit is posted to the io_context because a cancellation signal isn't thread-safe: it must
    // not run alongside the coroutine. The type matters as well, since a coroutine from co_spawn
    // reacts by default to terminal cancellation alone.
    if (server.wait_for_requests(1)) asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  });
  auto start = Clock::now();
  io.run();
  cancel.join();
  auto r = outcome.get_future().get();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(r.has_value());
  // Cancellation arrives as an error inside the Result; had it been thrown, get() above would have
  // rethrown it.
  EXPECT_EQ(http_error_kind(r.error()), HttpErrorKind::Cancelled);
}

TEST(HttpClientNet, DestroyingTheContextWithARequestInFlightIsClean) {
  fakes::HttpServer server;
  server.route("GET", "/never", Reply::text("too late").after(10s));
  server.route("GET", "/quick", Reply::text("quick"));
  HttpClient client;
  // Declared outside the block, as is the client, so that both outlive the io_context and the
  // coroutine that refers to the flag.
  std::atomic<bool> resumed{false};

  {
    // Held by pointer so that the context can be destroyed at a chosen moment, while the request
    // is unanswered.
    auto io = std::make_unique<asio::io_context>();
    auto task = [](HttpClient c, std::string url, std::atomic<bool>& flag) -> asio::awaitable<void> {
      auto r = co_await c.get(std::move(url));
      flag = true;
    };
    asio::co_spawn(*io, task(client, server.url("/never"), resumed), asio::detached);
    std::thread runner([&] { io->run(); });
    ASSERT_TRUE(server.wait_for_requests(1));
    // stop() makes run() return with the coroutine still suspended. The thread is joined before
    // the reset because a context must not be destroyed while a thread is inside run().
    io->stop();
    runner.join();
    io.reset();  // destroys the suspended coroutine; the transfer is dropped
  }
  // The coroutine was destroyed where it waited, so the line after its co_await never ran.
  EXPECT_FALSE(resumed.load());

  auto next = fetch(client, HttpRequest::get(server.url("/quick")));
  ASSERT_TRUE(next.has_value()) << next.error().full();
}

TEST(HttpClientNet, CallbackAndBlockingForms) {
  fakes::HttpServer server;
  server.route("GET", "/x", Reply::text("x"));
  HttpClient client(HttpClientOptions{}.with_timeout(5s));

  auto blocking = client.send_blocking(HttpRequest::get(server.url("/x")));
  ASSERT_TRUE(blocking.has_value()) << blocking.error().full();
  EXPECT_EQ(blocking->body, "x");

  std::promise<Result<HttpResponse>> done;
  // The callback refers to `done` on this stack frame; the get() below keeps the frame in place
  // until the result has been set.
  client.send_async(HttpRequest::get(server.url("/x")), [&](Result<HttpResponse> r) { done.set_value(std::move(r)); });
  auto callback = done.get_future().get();
  ASSERT_TRUE(callback.has_value()) << callback.error().full();
  EXPECT_EQ(callback->status, 200);
}

TEST(FakeHttpServer, ScriptedSequencesPrefixesAndHandlers) {
  fakes::HttpServer server;
  server.route("GET", "/seq", {Reply::text("busy", 503), Reply::text("a")});
  // With NotFound, a list that has run out answers 404, where /seq goes on repeating its last
  // reply.
  server.route("GET", "/once", {Reply::text("only")}, fakes::WhenExhausted::NotFound);
  server.route_prefix("GET", "/api/", Reply::text("prefix"));
  server.route_prefix("GET", "/api/v4/", Reply::text("longer prefix"));
  server.route("*", "/any", Reply::text("any method"));
  server.route_handler("POST", "/echo", [](const fakes::RecordedRequest& r) { return Reply::text(r.body); });
  HttpClient client(HttpClientOptions{}.with_timeout(5s));

  auto get = [&](std::string path) {
    auto r = client.send_blocking(HttpRequest::get(server.url(path)));
    EXPECT_TRUE(r.has_value());
    // A failed request becomes (0, ""), which matches none of the expectations below, so the test
    // reports it without reading a missing response.
    return r ? std::make_pair(static_cast<int>(r->status), r->body) : std::make_pair(0, std::string());
  };
  EXPECT_EQ(get("/seq"), std::make_pair(503, std::string("busy")));
  EXPECT_EQ(get("/seq"), std::make_pair(200, std::string("a")));
  EXPECT_EQ(get("/seq"), std::make_pair(200, std::string("a")));  // the last reply repeats
  EXPECT_EQ(get("/once").first, 200);
  EXPECT_EQ(get("/once").first, 404);
  EXPECT_EQ(get("/api/v5/x").second, "prefix");
  // Both prefixes match this path, and the longer one answers. The query takes no part in the
  // matching.
  EXPECT_EQ(get("/api/v4/spot/currencies/BTC?x=1").second, "longer prefix");
  EXPECT_EQ(get("/any").second, "any method");
  EXPECT_EQ(get("/unknown").first, 404);

  auto echo = client.send_blocking(HttpRequest::post(server.url("/echo")).with_json(R"({"n":1})"));
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->body, R"({"n":1})");

  // Three for /seq, two for /once, two under /api/, then /any, /unknown and /echo make 10:
  // requests answered with 404 are recorded too.
  EXPECT_EQ(server.request_count(), 10u);
  // Counting from 0, /seq takes 0 to 2, /once 3 and 4, /api/v5/x 5, so 6 is the /api/v4/ request;
  // its query is kept apart from the path.
  EXPECT_EQ(server.requests().at(6).path, "/api/v4/spot/currencies/BTC");
  EXPECT_EQ(server.requests().at(6).param("x"), "1");
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(FakeHttpServer, StopsPromptlyWithADelayedReplyInProgress) {
  HttpClient client(HttpClientOptions{}.with_timeout(20s));
  // The promise and the client are declared before the block, so the callback can still deliver
  // its result after the server is gone.
  std::promise<Result<HttpResponse>> done;
  auto start = Clock::now();
  {
    fakes::HttpServer server;
    server.route("GET", "/never", Reply::text("too late").after(15s));
    client.send_async(HttpRequest::get(server.url("/never")), [&](Result<HttpResponse> r) { done.set_value(std::move(r)); });
    // The request has to be with the server before the block ends; otherwise the client could find
    // the port closed and report a refusal instead.
    ASSERT_TRUE(server.wait_for_requests(1));
  }
  auto r = done.get_future().get();
  // 10 s is below both the reply's delay of 15 s and the client's limit of 20 s, so neither of
  // them can have ended the request.
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(http_error_kind(r.error()), HttpErrorKind::Transport) << r.error().full();
}

}  // namespace
}  // namespace platform::net
