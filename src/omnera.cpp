/*
 * Describes the application to the shared library and carries the library's HTTP requests over the
 * platform's client. app_record hands out http_transport as a function pointer; a call to it goes
 * through send_http_request, which translates the library's request into the platform's, awaits
 * the exchange and translates the answer back.
 */
#include "src/omnera.hpp"

#include <chrono>
#include <utility>

#include "platform/net/http.hpp"

namespace tolvane {

::omnera::AppInfo app_record() {
  return ::omnera::AppInfo{
      .id = "tolvane",
      .name = "Tolvane",
      .version = "0.1.48",
      .telemetry_id = "pellinor",
      .transport = &http_transport,
  };
}

boost::asio::awaitable<std::optional<::omnera::HttpResponse>> send_http_request(::omnera::HttpRequest request) {
  // The request is taken apart by moves from here on, so each of its fields may be read only once.
  // The method follows `post` alone, not the presence of a body.
  platform::net::HttpRequest out = request.post ? platform::net::HttpRequest::post(std::move(request.url))
                                                : platform::net::HttpRequest::get(std::move(request.url));
  out.with_header("User-Agent", std::move(request.user_agent));
  // The client counts whole milliseconds; rounding up never cuts a limit short.
  out.with_timeout(std::chrono::ceil<std::chrono::milliseconds>(request.timeout));
  for (auto& header : request.headers) out.with_header(std::string(header.name), std::move(header.value));
  if (request.body) {
    out.with_header("Content-Type", "application/json");
    out.body = std::move(request.body);
  }
  const platform::net::HttpClient client;
  auto sent = client.send(std::move(out));
  platform::rt::Result<platform::net::HttpResponse> response = co_await std::move(sent);
  // The reason for the failure ends here: the library learns only that there was no response.
  if (!response) co_return std::nullopt;
  co_return ::omnera::HttpResponse{response->status, std::move(response->body)};
}

boost::asio::awaitable<std::optional<::omnera::HttpResponse>> http_transport(::omnera::HttpRequest request) {
  auto sent = send_http_request(std::move(request));
  co_return co_await std::move(sent);
}

}  // namespace tolvane
