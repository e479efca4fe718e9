// A transport for the library's requests that answers from a table of URLs
// and records what it was asked; the transport is a plain function, so the
// table lives in globals. Unknown URLs get no response at all.
#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "omnera/app.hpp"

namespace omnera::testing {

inline std::vector<HttpRequest> sent;
inline std::map<std::string, HttpResponse> answers;  // by URL without the query
inline std::optional<HttpResponse> answer_all;        // for every URL when set

inline boost::asio::awaitable<std::optional<HttpResponse>> fake_transport(HttpRequest request) {
  std::string key = request.url.substr(0, request.url.find('?'));
  sent.push_back(std::move(request));
  if (answer_all) co_return HttpResponse{answer_all->status, answer_all->body};
  auto found = answers.find(key);
  if (found == answers.end()) co_return std::nullopt;
  co_return found->second;
}

inline void reset_transport() {
  sent.clear();
  answers.clear();
  answer_all.reset();
}

inline const AppInfo fake_app{"tolvane", "Tolvane", "0.1.48", "pellinor", &fake_transport};

template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context context;
  std::optional<T> out;
  boost::asio::co_spawn(context, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  context.run();
  return std::move(*out);
}

}  // namespace omnera::testing
