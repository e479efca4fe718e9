// A strictly read value copied into a tree that outlives its parser, for
// documents that are kept, passed on or sent back whole.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace platform::json {

// Members keep their document order; integers stay integers (unsigned when not
// negative, else signed), other numbers become doubles. A key given twice keeps
// its last value.
nlohmann::ordered_json to_tree(Value v);

// The member of that name, or null when `object` is not an object or lacks
// it: a path of members reads as null from its first missing step on.
const nlohmann::ordered_json& member_or_null(const nlohmann::ordered_json& object, std::string_view key);

// The text read strictly (Parser::parse's rules), then copied into a tree.
Result<nlohmann::ordered_json> parse_tree(std::string_view text, std::size_t max_depth = default_max_depth);

}  // namespace platform::json
