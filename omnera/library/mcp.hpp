// The media library's assistant tools: their catalogue and instructions, and
// the runner the line protocol offers every tool call to first when the
// server record switches the library on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "omnera/library/item.hpp"
#include "omnera/mcp/protocol.hpp"

namespace omnera::library::mcp {

using omnera::mcp::Json;
using omnera::mcp::ToolResult;

extern const std::string_view LIBRARY_INSTRUCTIONS;

inline constexpr std::size_t DEFAULT_MEDIA_LIMIT = 50;
inline constexpr int DEFAULT_CALENDAR_SPAN_DAYS = 7;

// The nine tool definitions, built afresh on every call.
Json library_tools_list();

// The tool's answer, or nothing when `name` is not one of the nine (the
// application's own tools answer it then).
std::optional<ToolResult> call_library_tool(std::string_view name, const Json& arguments);

ToolResult get_media_json(const Json& arguments);
Json item_json(const Item& item);

// The argument as trimmed text, or "{} is required" with the key.
std::expected<std::string, std::string> required_text(const Json& arguments, std::string_view key);
std::expected<MediaKind, std::string> parse_kind(std::string_view text);
std::optional<MediaStatus> parse_status(std::string_view text);

std::vector<Item> filter_items(std::vector<Item> items, std::optional<MediaKind> kind,
                               std::optional<MediaStatus> status, std::optional<std::string> app,
                               std::string_view query);
bool item_matches_query(const Item& item, std::string_view query);

}  // namespace omnera::library::mcp
