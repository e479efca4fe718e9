// The HTTP client every part of the system makes its REST requests through.
//
// Requests run on one background thread that drives all transfers of the
// process (a single libcurl multi handle, so connections are pooled and
// reused across clients); a coroutine that awaits a request only suspends,
// it never blocks the runtime's worker threads. The completion comes back on
// the awaiting coroutine's executor.
//
// Every status is a response: a 404 or a 500 comes back with its body, and
// the caller decides what it means (error_for_status turns 4xx/5xx into an
// error when that is what the caller wants).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/rt/error.hpp"

namespace platform::net {

using platform::rt::Error;
using platform::rt::Result;

enum class HttpMethod { Get, Post };

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent in this order; a name given twice is sent twice. A User-Agent here
  // replaces the client's.
  std::vector<HttpHeader> headers;
  // Sent unchanged, with either method (a GET may carry a body too).
  std::optional<std::string> body;
  // The limit for the whole exchange, from the start of connecting to the
  // last byte of the body; replaces the client's time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;

  static HttpRequest get(std::string url);
  static HttpRequest post(std::string url);

  // Builders, usable on a named request or on a temporary:
  //   auto r = HttpRequest::get(url).with_query("query", text).with_header("x-api-key", key);
  HttpRequest& with_header(std::string name, std::string value) &;
  HttpRequest&& with_header(std::string name, std::string value) &&;
  // Appends name=value to the URL's query, both percent-encoded.
  HttpRequest& with_query(std::string_view name, std::string_view value) &;
  HttpRequest&& with_query(std::string_view name, std::string_view value) &&;
  // The body, with "Content-Type: application/json" (replacing any earlier
  // Content-Type header).
  HttpRequest& with_json(std::string body) &;
  HttpRequest&& with_json(std::string body) &&;
  HttpRequest& with_timeout(std::chrono::milliseconds limit) &;
  HttpRequest&& with_timeout(std::chrono::milliseconds limit) &&;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  // The headers of the final response (after redirects), in arrival order.
  std::vector<HttpHeader> headers;
  // The address that answered: the request's URL, or where redirects led.
  std::string url;

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;

  bool operator==(const HttpResponse&) const = default;
};

// What went wrong, for callers that react differently to a refusal and a
// time-out (back-off, retry, a message). Read it from an error with
// http_error_kind.
enum class HttpErrorKind {
  InvalidRequest,  // bad URL, unsupported scheme, a header with a line break: nothing was sent
  Dns,             // the host name did not resolve
  Refused,         // nothing listens on the port
  Connect,         // another failure to connect (unreachable network, reset during connect)
  Tls,             // the TLS handshake or the certificate check failed
  Timeout,         // the total time-out expired
  BodyTooLarge,    // the body exceeded the client's cap
  Transport,       // any other failure while sending or receiving
  Status,          // an error made by error_for_status from a 4xx or 5xx reply
  Cancelled,       // the awaiting coroutine was cancelled
};

// The kind of an error made by this client, or nothing for an error made
// elsewhere. The kind survives Error::context: the texts that carry it stay
// among the causes.
//
// The texts, in the "{:#}" form:
//   not sent or no response  "error sending request for url (URL): <curl's text>[: <kind text>]"
//   failed after the status  "error decoding response body: <curl's text>[: <kind text>]"
// where the kind text is "operation timed out", "connection refused",
// "could not connect", "could not resolve host" or "TLS error"; a cap
// overrun ends in "response body is larger than the limit of N bytes",
// a cancelled request in "request cancelled", an invalid request reads
// "invalid request for url (URL): <why>".
std::optional<HttpErrorKind> http_error_kind(const Error& error);

// A request's result, with whether any of the request was written. A failure
// that wrote nothing (no connection, a host name that did not resolve, a
// failed TLS handshake, an invalid request, a client shut down) reached no
// server. Once something was written a server may have acted on it, whatever
// failed after (a dropped connection, a time-out, a reply cut short), even
// when curl's own retry of a request that died on a reused connection then
// could not connect.
struct HttpExchange {
  Result<HttpResponse> result;
  bool request_written = false;
};

// The standard reason phrase of a status ("Not Found" for 404), or "" for a
// code without one.
std::string_view reason_phrase(std::uint16_t status);

// "HTTP status client error (404 Not Found) for url (URL)" for 400-499,
// "HTTP status server error (...)" for 500-599.
Error status_error(const HttpResponse& response);

// The response itself for a status outside 400-599, status_error otherwise.
Result<HttpResponse> error_for_status(HttpResponse response);

inline constexpr std::size_t default_max_body_bytes = std::size_t{64} << 20;

struct HttpClientOptions {
  // The total time-out of every request without one of its own; none: no
  // limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Empty: no User-Agent header.
  std::string user_agent;
  // A body larger than this (after content decoding) is an error.
  std::size_t max_body_bytes = default_max_body_bytes;
  // Redirects followed (http and https; from https to https only); 0 returns
  // a 3xx as the response.
  int max_redirects = 10;

  // Copies with one setting changed, for one-line set-ups:
  //   HttpClient client(HttpClientOptions{}.with_timeout(10s).with_user_agent("tolvane"));
  HttpClientOptions with_timeout(std::chrono::milliseconds limit) const;
  HttpClientOptions with_user_agent(std::string agent) const;
  HttpClientOptions with_max_body_bytes(std::size_t limit) const;
  HttpClientOptions with_max_redirects(int count) const;
};

// A handle on a set of settings: copies are cheap and share them. https is
// verified (peer and host name, against the system's CA store or
// SSL_CERT_FILE / SSL_CERT_DIR when set); http is plain. The usual proxy
// variables are honoured, except that loopback addresses never go through a
// proxy.
class HttpClient {
 public:
  HttpClient();
  explicit HttpClient(HttpClientOptions options);

  const HttpClientOptions& options() const { return *options_; }

  // Cancellation (a terminal cancellation through the coroutine, as when the
  // request loses an `||` race against a timer) aborts the transfer and frees
  // its connection at once.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;
  boost::asio::awaitable<Result<HttpResponse>> get(std::string url) const;
  // As send, and tells whether the request was written: for a request that
  // must not be taken as lost while it may have arrived.
  boost::asio::awaitable<HttpExchange> exchange(HttpRequest request) const;

  // Callback form: `done` runs exactly once, on the HTTP thread (or at once
  // on the calling thread when the request is invalid); it must be quick and
  // must not block: post to an executor for real work.
  void send_async(HttpRequest request, std::function<void(Result<HttpResponse>)> done) const;

  // Blocking form, for threads of their own (never a runtime worker): waits
  // for the result.
  Result<HttpResponse> send_blocking(HttpRequest request) const;

 private:
  std::shared_ptr<const HttpClientOptions> options_;
};

}  // namespace platform::net
