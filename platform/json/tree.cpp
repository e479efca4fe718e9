/*
 * Copies parsed values into an nlohmann tree that owns its data, for callers that need it beyond
 * the parser's life. parse_tree parses and to_tree copies recursively, while member_or_null reads
 * the finished tree.
 */
#include "platform/json/tree.hpp"

#include <string>

namespace platform::json {

// The results are dereferenced unchecked because kind() has already settled which accessor
// succeeds.
nlohmann::ordered_json to_tree(Value v) {
  using Tree = nlohmann::ordered_json;
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return *v.boolean();
    case Kind::Integer:
      // Unsigned when not negative, as nlohmann's own reader does, so that
      // is_number_unsigned() means "a non-negative integer".
      if (auto u = v.u64()) return *u;
      return *v.i64();
    case Kind::Float: return *v.number();
    case Kind::String: return std::string(*v.string());
    case Kind::Array: {
      // Created explicitly so that an empty array stays [] and does not become null.
      Tree out = Tree::array();
      const Array array = *v.array();
      for (Value element : array) out.push_back(to_tree(element));
      return out;
    }
    case Kind::Object: {
      Tree out = Tree::object();
      const Object object = *v.object();
      // A repeated key keeps its first position but takes the last value.
      for (Member member : object) out[std::string(member.key)] = to_tree(member.value);
      return out;
    }
  }
  return nullptr;
}

const nlohmann::ordered_json& member_or_null(const nlohmann::ordered_json& object, std::string_view key) {
  // Static, so the returned reference stays valid when there is no member to refer to.
  static const nlohmann::ordered_json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

Result<nlohmann::ordered_json> parse_tree(std::string_view text, std::size_t max_depth) {
  Parser parser(max_depth);
  auto root = parser.parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  // The copy must be made here, as root points into the local parser.
  return to_tree(*root);
}

}  // namespace platform::json
