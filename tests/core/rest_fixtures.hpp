// What the tests of the market's REST lookups (the aggregator's token search,
// Gate's listing checks) share: the recorded replies beside them, the
// market's HTTP client, and a way to run one lookup to its end.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "platform/net/http.hpp"

namespace tolvane_core::testing {

// The bytes of tests/core/fixtures/<service>/<name>.
inline std::string read_fixture(std::string_view service, std::string_view name) {
  std::ifstream in(fmt::format("{}/tests/core/fixtures/{}/{}", TOLVANE_SOURCE_DIR, service, name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The market's own client: a total time-out, as every client of the market has.
inline platform::net::HttpClient market_http() {
  return platform::net::HttpClient(platform::net::HttpClientOptions{}.with_timeout(std::chrono::seconds(10)));
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace tolvane_core::testing
