// What the venue parser tests share: the recorded frames beside them and the
// quote they expect a frame to become.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/feeds/types.hpp"

namespace tolvane_core::feeds::testing {

// The bytes of tests/core/feeds/fixtures/<venue>/<name>; a missing file fails
// the test instead of passing an empty frame to the parser.
inline std::string venue_fixture(std::string_view venue, std::string_view name) {
  const std::string path = fmt::format("{}/tests/core/feeds/fixtures/{}/{}", TOLVANE_SOURCE_DIR, venue, name);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

inline ParsedQuote quote(std::string instrument, std::optional<std::int64_t> ms, double bid, double ask) {
  return {std::move(instrument), ms, bid, ask};
}

}  // namespace tolvane_core::feeds::testing
