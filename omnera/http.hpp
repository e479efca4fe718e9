// The shared library's HTTP requests, all through the application's transport
// of the registered record. The user agent is "{id}/{version} ({label})", the
// label naming the caller's purpose ("updater", "notice", "telemetry").
// Nothing is logged or retried here: a failure is an absent result.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "omnera/app.hpp"

namespace omnera::http {

// "tolvane/0.1.48 (updater)".
std::string user_agent(const AppInfo& app, std::string_view label);

// One request; the response whatever its status. Nothing on a transport
// failure or while no record is registered (the transport is not called).
boost::asio::awaitable<std::optional<HttpResponse>> request(std::string url, std::string label,
                                                            std::vector<HttpHeader> headers,
                                                            std::optional<std::string> body,
                                                            std::chrono::nanoseconds timeout, bool post);

// A GET without extra headers or body: the body for a status from 200 to 299
// (empty bodies included), nothing otherwise.
boost::asio::awaitable<std::optional<std::string>> get(std::string url, std::string label,
                                                       std::chrono::nanoseconds timeout);

// The same GET, but the whole response whatever its status.
boost::asio::awaitable<std::optional<HttpResponse>> get_response(std::string url, std::string label,
                                                                 std::chrono::nanoseconds timeout);

// The three above against a given record (nothing when it is null), so that
// a test need not register the process's one record.
boost::asio::awaitable<std::optional<HttpResponse>> request(const AppInfo* app, std::string url,
                                                            std::string label, std::vector<HttpHeader> headers,
                                                            std::optional<std::string> body,
                                                            std::chrono::nanoseconds timeout, bool post);
boost::asio::awaitable<std::optional<std::string>> get(const AppInfo* app, std::string url,
                                                       std::string label, std::chrono::nanoseconds timeout);
boost::asio::awaitable<std::optional<HttpResponse>> get_response(const AppInfo* app, std::string url,
                                                                 std::string label,
                                                                 std::chrono::nanoseconds timeout);

}  // namespace omnera::http
