/*
 * Tests the JSON reader in layers, from raw text to filled structs. The parse tests decide which
 * texts are accepted, how deep they may nest and how large integers are kept. The value tests then
 * read single values into typed slots, and the object tests use read_object with key descriptions
 * to fill Message and its nested Level. Failures are compared by their full message, which names
 * the key or array index on the way to the fault.
 */
#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace json = platform::json;
using json::Kind;

namespace {

// A failing result's message, or "ok".
template <class T>
std::string outcome(const platform::rt::Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

TEST(JsonParse, AcceptsOneValueWithWhiteSpaceOnly) {
  struct Case {
    std::string_view text;
    std::string_view expected;  // "ok" or the message
  };
  // A bare value such as 7 is a complete text, not just arrays and objects. 1e400 is well formed
  // but lies beyond the largest double, about 1.8e308, so it is refused instead of becoming
  // infinity.
  const Case cases[] = {
      {"[1] \t\r\n", "ok"},
      {" {\"a\":1} ", "ok"},
      {"7", "ok"},
      {"", "invalid JSON: no value in the text"},
      {" \n ", "invalid JSON: no value in the text"},
      {"[1] x", "invalid JSON: the structure is broken or text follows the value"},
      {"{} {}", "invalid JSON: the structure is broken or text follows the value"},
      {"[1,]", "invalid JSON: the structure is broken or text follows the value"},
      {"\"\xff\"", "invalid JSON: the text is not valid UTF-8"},
      {"[1e400]", "invalid JSON: a number is malformed or out of range"},
      {"[01]", "invalid JSON: a number is malformed or out of range"},
      {"{\"a\": tru}", "invalid JSON: Problem while parsing an atom starting with the letter 't'"},
      {"\"\\q\"", "invalid JSON: Problem while parsing a string"},
  };
  // One parser serves all rows, so a failed parse must leave it usable for the next text.
  json::Parser parser;
  for (const Case& c : cases) EXPECT_EQ(outcome(parser.parse(c.text)), c.expected) << c.text;
}

TEST(JsonParse, DepthLimitCountsNestedArraysAndObjects) {
  // For example, nested(2, "1") gives [[1]].
  const auto nested = [](int levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  struct Case {
    std::size_t limit;
    std::string text;
    bool ok;
  };
  // This is three levels deep despite its 100000 spaces; the long text checks that the limit still
  // holds once the parser has had to make room.
  const std::string padded = "[" + std::string(100000, ' ') + "[[1]]]";
  // Arrays and objects count alike and a bare value counts as zero: [{"a":[]}] is array, object,
  // array, thus 3, and one more pair of brackets makes 4. Empty containers count too, so 127
  // brackets around {"k":{}} come to 129 and exceed 128.
  const Case cases[] = {
      {3, "1", true},
      {3, "[{\"a\":[]}]", true},
      {3, "[{\"a\":[[]]}]", false},
      {3, "[{\"a\":[[1]]}]", false},
      {3, padded, true},  // after the parser has grown
      {3, "[" + padded + "]", false},
      {127, nested(127, ""), true},
      {127, nested(128, ""), false},
      {127, nested(127, "1"), true},
      {127, nested(128, "1"), false},
      {128, nested(128, "{}"), false},
      {128, nested(127, "{\"k\":{}}"), false},
  };
  for (const Case& c : cases) {
    // The limit is fixed when a parser is built, so each row needs its own.
    json::Parser parser(c.limit);
    const auto r = parser.parse(c.text);
    // The text is cut to 300 characters to keep the padded rows from flooding a failure report.
    EXPECT_EQ(r.has_value(), c.ok) << c.limit << " " << c.text.substr(0, 300);
    if (!r) {
      EXPECT_EQ(r.error().message,
                "invalid JSON: arrays and objects nested deeper than " + std::to_string(c.limit) + " levels");
    }
  }
}

TEST(JsonParse, IntegersBeyondSixtyFourBitsReadAsDoubles) {
  struct Case {
    std::string_view text;
    Kind kind;
    double value;
  };
  // The middle rows sit on the edges: 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit integer holds, and -9223372036854775809 is one less than a signed one holds. As doubles
  // they equal their neighbours in the last two rows, so only the kind tells them apart.
  const Case cases[] = {
      {"123456789012345678901234567890", Kind::Float, 1.2345678901234568e29},
      {"18446744073709551616", Kind::Float, 18446744073709551616.0},
      {"-9223372036854775809", Kind::Float, -9223372036854775809.0},
      {"18446744073709551615", Kind::Integer, 18446744073709551615.0},
      {"-9223372036854775808", Kind::Integer, -9223372036854775808.0},
  };
  json::Parser parser;
  for (const Case& c : cases) {
    // Inside an array, beside a string of digits that must stay a string.
    const std::string text = "[\"123456789012345678901234567890\", 1.5e3, " + std::string(c.text) + "]";
    auto root = parser.parse(text);
    ASSERT_TRUE(root) << c.text << ": " << root.error().message;
    auto items = root->as<std::vector<json::Value>>();
    ASSERT_TRUE(items && items->size() == 3) << c.text;
    EXPECT_EQ(*(*items)[0].string(), "123456789012345678901234567890");
    EXPECT_EQ(*(*items)[1].number(), 1500.0);
    EXPECT_EQ((*items)[2].kind(), c.kind) << c.text;
    // Exact comparison is intended: both sides are the double nearest to the same decimal text.
    EXPECT_EQ(*(*items)[2].number(), c.value) << c.text;
  }
}

TEST(JsonValue, SlotTypesAcceptTheirJsonKindOnly) {
  json::Parser parser;
  // The slot argument is there for its type alone; its value is ignored.
  const auto read = [&](std::string_view text, auto slot) -> std::string {
    auto root = parser.parse(text);
    if (!root) return root.error().message;
    auto r = root->as<decltype(slot)>();
    if (!r) return r.error().message;
    // The '=' marks a value that was read, so an empty string gives "=" and cannot be mistaken for
    // a message. The branches use if constexpr because std::to_string does not accept a string and
    // must not be compiled for that slot.
    if constexpr (std::is_same_v<decltype(slot), std::string>) return "=" + *r;
    else if constexpr (std::is_same_v<decltype(slot), bool>) return *r ? "=true" : "=false";
    else return "=" + std::to_string(*r);
  };
  struct Case {
    std::string_view text;
    // Lambdas without captures convert to this plain function pointer. read captures the parser
    // and cannot, so it is handed in as an argument.
    std::string (*run)(decltype(read)&, std::string_view);
    std::string_view expected;
  };
  const auto u8 = [](decltype(read)& f, std::string_view t) { return f(t, std::uint8_t{}); };
  const auto i64 = [](decltype(read)& f, std::string_view t) { return f(t, std::int64_t{}); };
  const auto u64 = [](decltype(read)& f, std::string_view t) { return f(t, std::uint64_t{}); };
  const auto f64 = [](decltype(read)& f, std::string_view t) { return f(t, double{}); };
  const auto text = [](decltype(read)& f, std::string_view t) { return f(t, std::string{}); };
  const auto flag = [](decltype(read)& f, std::string_view t) { return f(t, bool{}); };
  // Integer slots go by how the number is written, not just by its value: 9.0 is refused although
  // it is whole. The reverse is allowed, and 1 fits a double slot, printed with the six decimals
  // of std::to_string. The escaped pair d83d de00 joins into one character: 0x10000 + 0x3d * 0x400
  // + 0x200 = 0x1f600.
  const Case cases[] = {
      {"255", u8, "=255"},
      {"0", u8, "=0"},
      {"256", u8, "expected an integer from 0 to 255, found 256"},
      {"-1", u8, "expected an integer from 0 to 255, found -1"},
      {"9.0", u8, "expected an integer from 0 to 255, found a number with a fraction or exponent"},
      {"1e2", u8, "expected an integer from 0 to 255, found a number with a fraction or exponent"},
      {"\"9\"", u8, "expected an integer from 0 to 255, found a string"},
      {"null", u8, "expected an integer from 0 to 255, found null"},
      {"-9223372036854775808", i64, "=-9223372036854775808"},
      {"18446744073709551615", i64,
       "expected an integer from -9223372036854775808 to 9223372036854775807, found 18446744073709551615"},
      {"18446744073709551615", u64, "=18446744073709551615"},
      {"-1", u64, "expected an integer from 0 to 18446744073709551615, found -1"},
      {"1", f64, "=1.000000"},
      {"-0.5", f64, "=-0.500000"},
      {"\"1\"", f64, "expected a number, found a string"},
      {"\"a\\nb\\u00e9\\ud83d\\ude00\"", text, "=a\nb\u00e9\U0001F600"},
      {"\"\"", text, "="},
      {"1", text, "expected a string, found an integer"},
      {"true", flag, "=true"},
      {"\"true\"", flag, "expected a boolean, found a string"},
      {"{}", text, "expected a string, found an object"},
      {"[]", text, "expected a string, found an array"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(read, c.text), c.expected) << c.text;
}

// The views do not own their text, so a Level is usable only as long as the characters behind it
// exist.
struct Level {
  std::string_view price;
  std::string_view size;
};

// No test calls this by name. Reading the best and levels slots of Message leads here, as the
// messages about "p" and "q" inside those keys show.
platform::rt::Result<void> read_value(json::Value v, Level& level) {
  return v.read_object(json::required("p", level.price), json::required("q", level.size));
}

// Has one field for each way a key can be described: required, optional, defaulted, and the last
// two again with a nested type.
struct Message {
  std::string_view channel;
  std::optional<std::int64_t> time_ms;
  bool snapshot = false;
  std::optional<Level> best;
  std::vector<Level> levels;
};

std::string read_message(json::Parser& parser, std::string_view text, Message& m) {
  auto root = parser.parse(text);
  if (!root) return root.error().message;
  // The three descriptions differ on missing keys and null. A required key must be there and must
  // not be null; an optional one may be either and then holds no value; a defaulted one may be
  // missing, which keeps the slot as it was, but null is an error.
  return outcome(root->read_object(json::required("channel", m.channel), json::optional("time_ms", m.time_ms),
                                   json::defaulted("snapshot", m.snapshot), json::optional("best", m.best),
                                   json::defaulted("levels", m.levels)));
}

TEST(JsonObject, ReadsNamedKeysStrictlyAndSkipsOthers) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Unnamed keys are skipped even when repeated, and "Channel" is one of them because case
  // matters. A named key may appear once, even if both values agree. Nested faults list the path
  // from the outside in, with indexes from zero: "levels": [1]: is the second element.
  const Case cases[] = {
      {R"({"channel":"c"})", "ok"},
      {R"({"channel":"c","time_ms":null,"best":null})", "ok"},
      {R"({"x":1,"channel":"c","x":[1,{"y":2}],"Channel":5})", "ok"},
      {R"({"time_ms":1})", "missing key \"channel\""},
      {R"({"channel":"c","channel":"c"})", "duplicate key \"channel\""},
      {R"({"channel":"c","time_ms":1,"time_ms":1})", "duplicate key \"time_ms\""},
      {R"({"channel":null})", "\"channel\": expected a string, found null"},
      {R"({"channel":"c","time_ms":1.5})",
       "\"time_ms\": expected an integer from -9223372036854775808 to 9223372036854775807, found a number with "
       "a fraction or exponent"},
      {R"({"channel":"c","time_ms":"1"})",
       "\"time_ms\": expected an integer from -9223372036854775808 to 9223372036854775807, found a string"},
      {R"({"channel":"c","snapshot":null})", "\"snapshot\": expected a boolean, found null"},
      {R"({"channel":"c","best":{"p":"1"}})", "\"best\": missing key \"q\""},
      {R"({"channel":"c","best":{"p":"1","q":2}})", "\"best\": \"q\": expected a string, found an integer"},
      {R"({"channel":"c","levels":[{"p":"1","q":"2"},{"p":"1","q":"2","p":"3"}]})",
       "\"levels\": [1]: duplicate key \"p\""},
      {R"({"channel":"c","levels":{}})", "\"levels\": expected an array, found an object"},
      {R"(["channel","c"])", "expected an object, found an array"},
  };
  json::Parser parser;
  for (const Case& c : cases) {
    // A fresh Message for each row, since a read that fails part way may already have filled some
    // slots.
    Message m;
    EXPECT_EQ(read_message(parser, c.text, m), c.expected) << c.text;
  }
}

TEST(JsonObject, FillsSlotsFromOnePass) {
  json::Parser parser;
  Message m;
  m.time_ms = 99;  // a missing optional key leaves no value behind
  // Set to the opposite of its initial value, so that a read which resets missing defaulted keys
  // would be noticed.
  m.snapshot = true;
  ASSERT_EQ(read_message(parser, R"({"levels":[{"q":"2","p":"1"},{"p":"3","q":"4"}],"best":{"p":"5","q":"6"},
                                     "channel":"book\u0021"})",
                         m),
            "ok");
  EXPECT_EQ(m.channel, "book!");
  EXPECT_EQ(m.time_ms, std::nullopt);
  EXPECT_TRUE(m.snapshot);  // defaulted and missing: kept
  ASSERT_TRUE(m.best);
  EXPECT_EQ(m.best->price, "5");
  ASSERT_EQ(m.levels.size(), 2u);
  EXPECT_EQ(m.levels[0].price, "1");
  EXPECT_EQ(m.levels[1].size, "4");

  // A second read into the same Message must overwrite what the first left: the empty time gets a
  // value and the kept true becomes false.
  ASSERT_EQ(read_message(parser, R"({"channel":"x","time_ms":-3,"snapshot":false})", m), "ok");
  EXPECT_EQ(m.time_ms, -3);
  EXPECT_FALSE(m.snapshot);
}

TEST(JsonObject, IteratesMembersInDocumentOrderWithDuplicates) {
  json::Parser parser;
  // Unlike read_object, plain iteration does not object to the repeated "b"; both members are
  // delivered and counted in the size of 3.
  auto root = parser.parse(R"({"b":1,"a":[true,null,"x"],"b":2})");
  ASSERT_TRUE(root);
  auto object = root->object();
  ASSERT_TRUE(object);
  EXPECT_EQ(object->size(), 3u);
  std::vector<std::string> seen;
  for (const json::Member& m : *object) {
    // kind_name includes the article, as in "an integer", which is the form the "found ..."
    // messages use.
    seen.push_back(std::string(m.key) + ":" + std::string(json::kind_name(m.value.kind())));
    if (m.key == "a") {
      auto array = m.value.array();
      ASSERT_TRUE(array);
      EXPECT_EQ(array->size(), 3u);
      std::vector<Kind> kinds;
      for (json::Value v : *array) kinds.push_back(v.kind());
      EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Bool, Kind::Null, Kind::String}));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"b:an integer", "a:an array", "b:an integer"}));
}

}  // namespace
