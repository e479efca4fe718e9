/*
 * Turns one line of JSON-RPC text into a decision and builds the JSON that goes back. handle_line
 * copies the parsed line into a tree of its own, looks for an id and then compares the method
 * name; simple methods are answered at once, while a tool call is either run by the shared library
 * or handed to the caller as a Call. The caller keeps that ToolCall and passes it to tool_reply,
 * which takes the id for the answer from it. The one object kept here between lines is the parser,
 * one per thread.
 */
#include "omnera/mcp/protocol.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "omnera/library/mcp.hpp"
#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/text/text.hpp"

namespace omnera::mcp {

namespace {

namespace pj = platform::json;

// The strict reader validates UTF-8, refuses trailing text and enforces the
// nesting limit; the value is then copied into a tree the handler can keep.
// Numbers keep their form: a 64-bit integer stays an integer.
Json to_json(pj::Value v) {
  switch (v.kind()) {
    case pj::Kind::Null: return nullptr;
    case pj::Kind::Bool: return *v.boolean();
    case pj::Kind::Integer:
      // The signed read is tried first. An integer above the signed range, such as
      // 9223372036854775808, has no signed value and is read as unsigned instead.
      if (auto i = v.i64()) return *i;
      return *v.u64();
    case pj::Kind::Float: return *v.number();
    case pj::Kind::String: return std::string(*v.string());
    case pj::Kind::Array: {
      Json out = Json::array();
      // Held by name: ranging over `*v.array()` would outlive the temporary.
      const pj::Array array = *v.array();
      for (pj::Value element : array) out.push_back(to_json(element));
      return out;
    }
    case pj::Kind::Object: {
      Json out = Json::object();
      const pj::Object object = *v.object();
      // Assigning by key lets a later member replace an earlier one of the same name.
      for (pj::Member member : object) out[std::string(member.key)] = to_json(member.value);
      return out;
    }
  }
  return nullptr;
}

std::optional<Json> parse_line(std::string_view line) {
  // One parser per thread: its buffers grow to the longest line once.
  thread_local pj::Parser parser(MAX_LINE_DEPTH);
  auto root = parser.parse(line);
  if (!root) return std::nullopt;
  return to_json(*root);
}

// The pointer leads into `object` and is good only while that lives unchanged. A value that is not
// an object gives null just like a missing key, so callers may pass params of any kind; a member
// that is present but null gives a pointer to that null.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m ? *m : Json(nullptr);
}

Json initialize_result(const ServerInfo& info, const Json& params) {
  const Json* requested = member(params, "protocolVersion");
  return Json{
      {"protocolVersion", std::string(negotiate_version(requested ? *requested : Json(nullptr)))},
      {"capabilities", Json{{"tools", Json::object()}}},
      {"serverInfo", Json{{"name", info.name}, {"version", info.version}}},
      {"instructions", info.library_tools
                           ? info.instructions + " " + std::string(library::mcp::LIBRARY_INSTRUCTIONS)
                           : info.instructions},
  };
}

// Nothing is refused here: params that are not an object, or a name that is not a string, leave
// the name empty, and the call goes on to be looked up under that empty name.
ToolCall tool_call(Json id, const Json& params) {
  ToolCall call;
  call.id = std::move(id);
  if (const Json* name = member(params, "name"); name && name->is_string()) call.name = name->get<std::string>();
  call.arguments = member_or_null(params, "arguments");
  if (const Json* meta = member(params, "_meta")) call.progress_token = member_or_null(*meta, "progressToken");
  return call;
}

// Rebuilds the value from the inside out. Array elements that are null stay, so the positions of
// the others don't shift: {"a":null,"b":[null,{"c":null}]} becomes {"b":[null,{}]}.
Json without_nulls(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      if (!item.is_null()) out[key] = without_nulls(item);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(without_nulls(item));
    return out;
  }
  return value;
}

}  // namespace

std::string_view negotiate_version(const Json& requested) {
  if (requested.is_string()) {
    const auto& text = requested.get_ref<const std::string&>();
    for (std::string_view version : PROTOCOL_VERSIONS) {
      // The view returned is of the constant, not of the request's text, so it stays valid after
      // `requested` is gone.
      if (text == version) return version;
    }
  }
  return LATEST_PROTOCOL_VERSION;
}

LineOutcome handle_line(const ServerInfo& info, std::string_view line) {
  // Must come before parsing, or a blank line would be answered as "not JSON".
  if (platform::text::trim_unicode(line).empty()) return NoReply{};
  std::optional<Json> message = parse_line(line);
  if (!message) return Reply{parse_error_reply()};
  // Notifications, batches and bare values are never answered.
  const Json* id_member = member(*message, "id");
  // Only a missing id means no answer. An id that is present but null is answered, with null as
  // the reply's id.
  if (!id_member) return NoReply{};

  Json id = *id_member;
  const Json* method_member = member(*message, "method");
  // A missing method or one that is not a string becomes empty text, matches no branch below and
  // ends in the method-not-found reply.
  const std::string method =
      method_member && method_member->is_string() ? method_member->get<std::string>() : std::string();
  const Json params = member_or_null(*message, "params");

  if (method == "ping") return Reply{ok_reply(std::move(id), Json::object())};
  if (method == "initialize") return Reply{ok_reply(std::move(id), initialize_result(info, params))};
  if (method == "tools/list") {
    Json tools = info.tools ? info.tools() : Json::array();
    // When the application's value is not an array there is nothing to append to, and it is sent
    // as it is.
    if (info.library_tools && tools.is_array()) {
      for (Json& definition : library::mcp::library_tools_list()) tools.push_back(std::move(definition));
    }
    return Reply{ok_reply(std::move(id), Json{{"tools", std::move(tools)}})};
  }
  if (method == "tools/call") {
    ToolCall call = tool_call(std::move(id), params);
    if (info.library_tools) {
      // The library is asked first, so its tool wins over an application's tool of the same name.
      // Without a result the call passes to the application.
      if (auto result = library::mcp::call_library_tool(call.name, call.arguments)) {
        return Reply{tool_reply(call, *result)};
      }
    }
    return Call{std::move(call)};
  }
  return Reply{error_reply(std::move(id), METHOD_NOT_FOUND, "no method " + method)};
}

Json parse_error_reply() { return error_reply(nullptr, PARSE_ERROR, "not JSON"); }

Json ok_reply(Json id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

Json error_reply(Json id, std::int64_t code, std::string message) {
  return Json{{"jsonrpc", "2.0"},
              {"id", std::move(id)},
              {"error", Json{{"code", code}, {"message", std::move(message)}}}};
}

// A failed tool still gives a JSON-RPC result, not an error object: its error text goes out
// unchanged as the content with isError true. A success value goes through compact_text first.
Json tool_reply(const ToolCall& call, const ToolResult& result) {
  const bool is_error = !result.has_value();
  std::string text = is_error ? result.error() : compact_text(*result);
  Json content = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
  return ok_reply(call.id, Json{{"content", std::move(content)}, {"isError", is_error}});
}

std::string compact_text(const Json& value) { return platform::json::compact(without_nulls(value)); }

// JSON escapes line breaks inside strings, so the "\n" added here is the only one and the reader
// can split on it.
std::string reply_line(const Json& reply) {
  std::string line = platform::json::compact(reply);
  line.push_back('\n');
  return line;
}

}  // namespace omnera::mcp
