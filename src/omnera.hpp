// The application's side of the shared library: the record it registers at
// start and the HTTP transport through which the library's requests (notices,
// the update manifest, usage pings) go.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "omnera/app.hpp"

namespace tolvane {

// id "tolvane", name "Tolvane", version "0.1.48", telemetry folder "pellinor"
// (the product's earlier id), transport http_transport.
::omnera::AppInfo app_record();

// One exchange on a fresh client with its default settings: the User-Agent,
// the extra headers in order, and a body with "Content-Type:
// application/json" when there is one (a GET may carry one too). Every
// status is a response; nothing when the request is invalid (a header with a
// line break), cannot be sent, times out or its body cannot be read. Nothing
// is logged.
boost::asio::awaitable<std::optional<::omnera::HttpResponse>> send_http_request(::omnera::HttpRequest request);

// The transport handed to the library: send_http_request, started only when
// awaited.
boost::asio::awaitable<std::optional<::omnera::HttpResponse>> http_transport(::omnera::HttpRequest request);

}  // namespace tolvane
