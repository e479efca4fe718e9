/*
 * Builds the library's HTTP requests and hands them to the application's transport. The forms
 * without a record look up the registered one and pass it to the forms that take one; there, `get`
 * goes through `get_response`, which goes through `request`, the one place that calls the
 * transport. An absent result travels back up the same chain unchanged.
 */
#include "omnera/http.hpp"

#include <fmt/format.h>

namespace omnera::http {

std::string user_agent(const AppInfo& app, std::string_view label) {
  return fmt::format("{}/{} ({})", app.id, app.version, label);
}

boost::asio::awaitable<std::optional<HttpResponse>> request(const AppInfo* app, std::string url,
                                                            std::string label, std::vector<HttpHeader> headers,
                                                            std::optional<std::string> body,
                                                            std::chrono::nanoseconds timeout, bool post) {
  // A record registered without a transport counts the same as no record.
  if (!app || !app->transport) co_return std::nullopt;
  // `label` is a by-value parameter and so lives in the coroutine frame, but `app` is only pointed
  // to and must outlive the wait.
  HttpRequest req{
      .url = std::move(url),
      .user_agent = user_agent(*app, label),
      .headers = std::move(headers),
      .body = std::move(body),
      .timeout = timeout,
      .post = post,
  };
  auto sent = app->transport(std::move(req));
  co_return co_await std::move(sent);
}

boost::asio::awaitable<std::optional<HttpResponse>> get_response(const AppInfo* app, std::string url,
                                                                 std::string label,
                                                                 std::chrono::nanoseconds timeout) {
  auto sent = request(app, std::move(url), std::move(label), {}, std::nullopt, timeout, false);
  co_return co_await std::move(sent);
}

boost::asio::awaitable<std::optional<std::string>> get(const AppInfo* app, std::string url,
                                                       std::string label, std::chrono::nanoseconds timeout) {
  auto sent = get_response(app, std::move(url), std::move(label), timeout);
  std::optional<HttpResponse> response = co_await std::move(sent);
  // A 204 gives a present but empty string, while a 304 or 404 gives nothing, just like a failed
  // exchange. Callers that must tell these apart need `get_response`.
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  co_return std::move(response->body);
}

boost::asio::awaitable<std::optional<HttpResponse>> request(std::string url, std::string label,
                                                            std::vector<HttpHeader> headers,
                                                            std::optional<std::string> body,
                                                            std::chrono::nanoseconds timeout, bool post) {
  // An awaitable does not run until it is awaited, so the record is looked up at that moment and
  // not when this function is called.
  auto sent = request(app_info(), std::move(url), std::move(label), std::move(headers), std::move(body), timeout, post);
  co_return co_await std::move(sent);
}

boost::asio::awaitable<std::optional<std::string>> get(std::string url, std::string label,
                                                       std::chrono::nanoseconds timeout) {
  auto sent = get(app_info(), std::move(url), std::move(label), timeout);
  co_return co_await std::move(sent);
}

boost::asio::awaitable<std::optional<HttpResponse>> get_response(std::string url, std::string label,
                                                                 std::chrono::nanoseconds timeout) {
  auto sent = get_response(app_info(), std::move(url), std::move(label), timeout);
  co_return co_await std::move(sent);
}

}  // namespace omnera::http
