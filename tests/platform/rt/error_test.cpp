/*
 * Formats an error plainly for its newest context alone, and in the alternate form for the chain,
 * newest first.
 */
#include "platform/rt/error.hpp"

#include <gtest/gtest.h>

using platform::rt::Error;

TEST(Error, PlainAndAlternateTexts) {
  Error e = Error("connection refused").context("GET /api").context("search failed");
  EXPECT_EQ(fmt::format("{}", e), "search failed");
  EXPECT_EQ(fmt::format("{:#}", e), "search failed: GET /api: connection refused");
  EXPECT_EQ(fmt::format("{:#}", Error("alone")), "alone");
}
