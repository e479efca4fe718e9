/*
 * Builds JSON values in code and compares the exact text of the compact and the pretty writer:
 * layout, member order and string escapes.
 */
#include "platform/json/write.hpp"

#include <gtest/gtest.h>

namespace json = platform::json;

namespace {

TEST(JsonWrite, PrettyIsTwoSpacesInFieldOrderWithoutFinalLineFeed) {
  json::Ordered value = json::Ordered::array();
  json::Ordered entry = json::Ordered::object();
  entry["z"] = 1;
  entry["a"] = json::Ordered::array();
  entry["m"] = json::Ordered::object();
  entry["n"] = nullptr;
  entry["l"] = json::Ordered::array({true, 2.5});
  value.push_back(entry);
  EXPECT_EQ(json::pretty(value),
            "[\n"
            "  {\n"
            "    \"z\": 1,\n"
            "    \"a\": [],\n"
            "    \"m\": {},\n"
            "    \"n\": null,\n"
            "    \"l\": [\n"
            "      true,\n"
            "      2.5\n"
            "    ]\n"
            "  }\n"
            "]");
  EXPECT_EQ(json::compact(value), R"([{"z":1,"a":[],"m":{},"n":null,"l":[true,2.5]}])");
  EXPECT_EQ(json::pretty(json::Ordered::array()), "[]");
}

TEST(JsonWrite, SortedKeysForPlainJson) {
  // nlohmann's default json keeps an object's members sorted by key, so "a" comes out first
  // although it is listed second.
  nlohmann::json value = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(json::compact(value), R"({"a":2,"b":1})");
}

TEST(JsonWrite, StandardEscapesOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("\0", 1), R"("\u0000")"},
      {"Caf\u00e9 \u2192 \U0001F600", "\"Caf\u00e9 \u2192 \U0001F600\""},
      {"bad \xff byte", "\"bad \uFFFD byte\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json::compact(json::Ordered(c.text)), c.expected) << c.text;
}

}  // namespace
