// The shared library's process-wide application record: which application
// it works for (id, display name, version, the telemetry folder's name) and
// the function through which it makes HTTP requests, since the library holds
// no HTTP client of its own. The application registers it once, first thing
// in its entry point; until then every operation that needs it does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace omnera {

struct HttpHeader {
  std::string_view name;  // static text
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

// One request of the library, owned by the transport once handed over.
struct HttpRequest {
  std::string url;
  std::string user_agent;
  std::vector<HttpHeader> headers;  // sent in this order
  std::optional<std::string> body;  // a JSON document
  std::chrono::nanoseconds timeout{};  // the whole exchange, connect to last body byte
  bool post = false;

  bool operator==(const HttpRequest&) const = default;
};

struct HttpResponse {
  std::uint16_t status = 0;  // whatever its class: an error status is a response
  std::string body;

  bool operator==(const HttpResponse&) const = default;
};

// The application's HTTP function: nothing when the exchange failed as a
// whole (not built, not sent, not completed in time, body not read). A plain
// function, so that the record holds no state of its own.
using HttpTransport = boost::asio::awaitable<std::optional<HttpResponse>> (*)(HttpRequest);

struct AppInfo {
  std::string_view id;            // user agent, server name, paths and filters
  std::string_view name;          // display name
  std::string_view version;       // the running version
  std::string_view telemetry_id;  // the telemetry folder's name
  HttpTransport transport = nullptr;
};

// Stores the record if none is stored yet; a later call is ignored and the
// first record stays. Safe to call from several threads at once.
void init(AppInfo info);

// The stored record, or nothing before init.
const AppInfo* app_info();

}  // namespace omnera
