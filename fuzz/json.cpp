// The strict JSON reader: whatever it accepts, every value in it can be read
// as its kind says, and the document written back out reads the same again.
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.hpp"
#include "platform/json/json.hpp"

namespace {

namespace json = platform::json;

// The value written as JSON again, members in their order, duplicates kept;
// false when it holds a number that does not print as JSON (beyond a
// double's range).
bool write(json::Value value, std::string& out) {
  switch (value.kind()) {
    case json::Kind::Null:
      out += "null";
      return true;
    case json::Kind::Bool: {
      auto b = value.boolean();
      FUZZ_CHECK(b.has_value(), "a boolean that does not read");
      out += *b ? "true" : "false";
      return true;
    }
    case json::Kind::Integer: {
      auto i = value.i64();
      auto u = value.u64();
      FUZZ_CHECK(i.has_value() || u.has_value(), "an integer that reads as neither 64-bit type");
      out += i ? fmt::format("{}", *i) : fmt::format("{}", *u);
      return true;
    }
    case json::Kind::Float: {
      auto d = value.number();
      FUZZ_CHECK(d.has_value(), "a number that does not read");
      if (!std::isfinite(*d)) return false;
      // Shortest text that reads back as the same double; always with a
      // fraction or exponent, so that it stays a Float.
      std::string text = fmt::format("{}", *d);
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      out += text;
      return true;
    }
    case json::Kind::String: {
      auto s = value.string();
      FUZZ_CHECK(s.has_value(), "a string that does not read");
      out += nlohmann::json(std::string(*s)).dump();
      return true;
    }
    case json::Kind::Array: {
      auto a = value.array();
      FUZZ_CHECK(a.has_value(), "an array that does not read");
      out += '[';
      bool first = true;
      for (json::Value item : *a) {
        if (!first) out += ',';
        first = false;
        if (!write(item, out)) return false;
      }
      out += ']';
      return true;
    }
    case json::Kind::Object: {
      auto o = value.object();
      FUZZ_CHECK(o.has_value(), "an object that does not read");
      out += '{';
      bool first = true;
      for (auto member : *o) {
        if (!first) out += ',';
        first = false;
        out += nlohmann::json(std::string(member.key)).dump();
        out += ':';
        if (!write(member.value, out)) return false;
      }
      out += '}';
      return true;
    }
  }
  FUZZ_CHECK(false, "a value of no kind");
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::Parser parser;
  auto root = parser.parse(fuzz::text_of(data, size));
  if (!root) return 0;
  std::string once;
  if (!write(*root, once)) return 0;
  json::Parser again;
  auto reread = again.parse(once);
  FUZZ_CHECK(reread.has_value(), "our own writing does not read: %s", once.c_str());
  std::string twice;
  FUZZ_CHECK(write(*reread, twice) && twice == once, "%s became %s", once.c_str(), twice.c_str());
  return 0;
}
