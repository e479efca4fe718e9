// The assistant protocol: JSON-RPC 2.0, one JSON message per line each way,
// with the methods "initialize", "ping", "tools/list" and "tools/call".
//
// handle_line turns one input line into what is to be done with it: nothing,
// a finished reply, or a tool call that the application runs and then answers
// with tool_reply. The handler remembers nothing between lines, so every
// method works whether or not "initialize" came first.
//
// JSON values are nlohmann::json: objects are sorted maps, so every reply and
// every tool text lists its members in ascending byte order of their keys.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace omnera::mcp {

using Json = nlohmann::json;

// What the application hands the handler. `tools` is called anew for every
// "tools/list" and returns the tool definitions as a JSON array. With
// `library_tools` on, the shared media library's tools are offered too and
// run inside the handler, ahead of the application's own.
struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
  std::function<Json()> tools;
  bool library_tools = false;
};

// A "tools/call" request for the application to run.
struct ToolCall {
  Json id;              // the request's "id", of whatever kind it was sent
  std::string name;     // "params"."name" when a string, else empty
  Json arguments;       // "params"."arguments", null when absent
  Json progress_token;  // "params"."_meta"."progressToken", null when absent; never used

  bool operator==(const ToolCall&) const = default;
};

// A tool's answer: a value, or an error text for the assistant.
using ToolResult = std::expected<Json, std::string>;

struct NoReply {
  bool operator==(const NoReply&) const = default;
};
struct Reply {
  Json value;
  bool operator==(const Reply&) const = default;
};
struct Call {
  ToolCall call;
  bool operator==(const Call&) const = default;
};
using LineOutcome = std::variant<NoReply, Reply, Call>;

inline constexpr std::int64_t PARSE_ERROR = -32700;
inline constexpr std::int64_t METHOD_NOT_FOUND = -32601;

// Arrays and objects may nest this deep in a line; one level more is "not
// JSON".
inline constexpr std::size_t MAX_LINE_DEPTH = 127;

// The protocol versions this server implements, oldest first; the last is
// the one it offers when the client asks for any other.
inline constexpr std::string_view PROTOCOL_VERSIONS[] = {"2024-11-05", "2025-03-26", "2025-06-18"};
inline constexpr std::string_view LATEST_PROTOCOL_VERSION = "2025-06-18";

// The client's requested version when it is one this server speaks, else the
// latest. Echoing anything older than the latest would claim versions (the
// empty text, made-up dates) that the server does not implement.
std::string_view negotiate_version(const Json& requested);

// `line` is one input line without its line end.
LineOutcome handle_line(const ServerInfo& info, std::string_view line);

// The "not JSON" reply, also used for a line too long to be read.
Json parse_error_reply();

Json ok_reply(Json id, Json result);
Json error_reply(Json id, std::int64_t code, std::string message);
Json tool_reply(const ToolCall& call, const ToolResult& result);

// A tool's success value as the assistant reads it: every object member
// whose value is null left out, at every depth (array elements stay), then
// written as compact JSON.
std::string compact_text(const Json& value);

// The line a reply is written as: compact JSON and one "\n".
std::string reply_line(const Json& reply);

}  // namespace omnera::mcp
