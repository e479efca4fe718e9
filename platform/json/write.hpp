// Writing JSON. Files keep their fields in the order the program sets them
// (nlohmann::ordered_json); answers whose keys are sorted use nlohmann::json.
// Strings get the standard escapes only (\" \\ \b \f \n \r \t and \u00XX for
// other control characters); every other character, non-ASCII included, is
// written as it is. Text that is not UTF-8 is written with U+FFFD in place of
// the bad bytes rather than failing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace platform::json {

using Ordered = nlohmann::ordered_json;

// Two spaces per level, one member or element a line, "key": value, no line
// feed after the last line; empty arrays and objects are "[]" and "{}".
std::string pretty(const nlohmann::ordered_json& value);
std::string pretty(const nlohmann::json& value);

// No white space at all.
std::string compact(const nlohmann::ordered_json& value);
std::string compact(const nlohmann::json& value);

}  // namespace platform::json
