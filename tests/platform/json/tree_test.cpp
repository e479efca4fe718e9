/*
 * Parses JSON text into a tree and writes it back compactly, to check that member order and number
 * kinds survive and that bad text is refused.
 */
#include "platform/json/tree.hpp"

#include <gtest/gtest.h>

#include "platform/json/write.hpp"

namespace json = platform::json;

TEST(JsonTree, KeepsOrderKindsAndNumbers) {
  // 18446744073709551615 is 2^64 - 1, which fits an unsigned 64-bit integer but no signed one.
  auto tree = json::parse_tree(R"({"b":1,"a":[true,null,-2,1.5,"x",18446744073709551615],"c":{}})");
  ASSERT_TRUE(tree) << tree.error().full();
  EXPECT_EQ(json::compact(*tree), R"({"b":1,"a":[true,null,-2,1.5,"x",18446744073709551615],"c":{}})");
  EXPECT_TRUE((*tree)["b"].is_number_unsigned());
  EXPECT_TRUE((*tree)["a"][2].is_number_integer() && !(*tree)["a"][2].is_number_unsigned());
}

TEST(JsonTree, RefusesWhatTheStrictReaderRefuses) {
  EXPECT_FALSE(json::parse_tree("{} x"));
  EXPECT_FALSE(json::parse_tree("[[1]]", 1));
  EXPECT_FALSE(json::parse_tree("\"\xff\""));
}
