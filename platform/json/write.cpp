/*
 * Serialises nlohmann JSON values through one shared template, so the two-space form and the
 * compact form (indent -1) both replace bad UTF-8 instead of throwing.
 */
#include "platform/json/write.hpp"

namespace platform::json {

namespace {

template <class Json>
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::string pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }
std::string pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string compact(const nlohmann::json& value) { return dump(value, -1); }

}  // namespace platform::json
