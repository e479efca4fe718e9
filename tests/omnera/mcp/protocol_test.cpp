/*
 * Checks how one line of input becomes an outcome: nothing to send, a finished reply, or a tool
 * call for the caller to carry out. handle_line answers initialize, ping and tools/list itself;
 * for tools/call it hands back the id, name, arguments and progress token, and tool_reply later
 * wraps the tool's result or error under the same id. outcome_text turns the three outcomes into
 * plain strings so that one table can compare them. Object keys are written in sorted order, which
 * is why the expected texts have them alphabetically.
 */
#include "omnera/mcp/protocol.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/json/write.hpp"

namespace omnera::mcp {
namespace {

ServerInfo test_server() {
  return ServerInfo{
      .name = "srv",
      .version = "1.2.3",
      .instructions = "Read me.",
      .tools = [] { return Json::array({Json{{"name", "t"}}}); },
  };
}

// An outcome as one text: "" for no reply, the reply line for a reply, and
// "call " followed by the call's fields for a tool call.
std::string outcome_text(const LineOutcome& outcome) {
  if (std::holds_alternative<NoReply>(outcome)) return "";
  if (const auto* reply = std::get_if<Reply>(&outcome)) return platform::json::compact(reply->value);
  // std::get throws unless the outcome is a call, so an unexpected alternative fails the test
  // instead of passing as some text.
  const ToolCall& call = std::get<Call>(outcome).call;
  Json fields{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}, {"token", call.progress_token}};
  return "call " + platform::json::compact(fields);
}

// Balanced empty arrays: nested(2) is [[]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The id is null because no id can be taken from text that doesn't parse.
constexpr const char* NOT_JSON = R"({"error":{"code":-32700,"message":"not JSON"},"id":null,"jsonrpc":"2.0"})";

// The id is 0 to match the request from initialize_with; version is bare text here, and the quotes
// are added around it.
std::string initialize_reply(const std::string& version) {
  return R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Read me.",)"
         R"("protocolVersion":")" +
         version + R"(","serverInfo":{"name":"srv","version":"1.2.3"}}})";
}

// Takes the version as JSON text, quotes included, so that a row can also send a number in its
// place.
std::string initialize_with(const std::string& version_json) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)" + version_json +
         R"(,"capabilities":{},"clientInfo":{"name":"probe","version":"1.0.0"}}})";
}

// One input line and its outcome as outcome_text writes it; what is printed when the row fails.
struct Row {
  const char* what;
  std::string line;
  std::string expected;
};

// Blank lines, Unicode white space included, and valid JSON that is not an object get no reply,
// and this covers a batch. Text that is not exactly one JSON value gets the parse error. An object
// without an id is a notification and stays unanswered even for ping, but an id of null is still
// an id and is answered. Ids of other types come back with their value unchanged:
// 18446744073709551615 would be rounded if it passed through a double.
TEST(HandleLine, Table) {
  // The outer object counts as a level, so nested(126) inside it makes 127, which is accepted, and
  // nested(127) makes 128, which is refused. The three known protocol versions are echoed; a
  // later, earlier, partial, numeric or missing one is answered with 2025-06-18. A tools/call with
  // missing or mistyped parts is still handed over, with an empty name and null for the arguments
  // or token, so the caller has to judge them.
  const Row rows[] = {
      {"empty line", "", ""},
      {"blanks and tabs", " \t  \t", ""},
      {"Unicode white space", "\xC2\xA0\xE2\x80\x83 ", ""},
      {"an open brace", "{", NOT_JSON},
      {"two objects on one line", R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})", NOT_JSON},
      {"a bare invalid byte", "\xFF", NOT_JSON},
      {"invalid UTF-8 inside a string", "{\"id\":1,\"method\":\"ping\",\"x\":\"\xC3\x28\"}", NOT_JSON},
      {"text after the value", R"({"id":1,"method":"ping"}x)", NOT_JSON},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", ""},
      {"a bare number", "42", ""},
      {"a bare string", R"("ping")", ""},
      {"null", "null", ""},
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"a notification of a known method", R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {"an id and no method", R"({"id":1})", R"({"error":{"code":-32601,"message":"no method "},"id":1,"jsonrpc":"2.0"})"},
      {"a method that is no string", R"({"id":1,"method":5})",
       R"({"error":{"code":-32601,"message":"no method "},"id":1,"jsonrpc":"2.0"})"},
      {"an unknown method", R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"no method resources/list"},"id":"a","jsonrpc":"2.0"})"},
      {"method names are compared exactly", R"({"id":1,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"no method Ping"},"id":1,"jsonrpc":"2.0"})"},
      {"ping without jsonrpc", R"({"id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"ping with params", R"({"id":1,"method":"ping","params":[1]})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"white space and a carriage return around", " {\"id\":1,\"method\":\"ping\"}\t\r",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"id as a string", R"({"id":"1","method":"ping"})", R"({"id":"1","jsonrpc":"2.0","result":{}})"},
      {"id null", R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"id with a fraction", R"({"id":2.5,"method":"ping"})", R"({"id":2.5,"jsonrpc":"2.0","result":{}})"},
      {"id negative", R"({"id":-7,"method":"ping"})", R"({"id":-7,"jsonrpc":"2.0","result":{}})"},
      {"id above the signed range", R"({"id":18446744073709551615,"method":"ping"})",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {"id true", R"({"id":true,"method":"ping"})", R"({"id":true,"jsonrpc":"2.0","result":{}})"},
      {"id an array", R"({"id":[1,"x"],"method":"ping"})", R"({"id":[1,"x"],"jsonrpc":"2.0","result":{}})"},
      {"id an object", R"({"id":{"z":1,"a":[null]},"method":"ping"})",
       R"({"id":{"a":[null],"z":1},"jsonrpc":"2.0","result":{}})"},
      {"initialize 2024-11-05", initialize_with(R"("2024-11-05")"), initialize_reply("2024-11-05")},
      {"initialize 2025-03-26", initialize_with(R"("2025-03-26")"), initialize_reply("2025-03-26")},
      {"initialize 2025-06-18", initialize_with(R"("2025-06-18")"), initialize_reply("2025-06-18")},
      {"initialize a later version", initialize_with(R"("2025-11-25")"), initialize_reply("2025-06-18")},
      {"initialize an earlier unknown version", initialize_with(R"("2024-10-07")"), initialize_reply("2025-06-18")},
      {"initialize the empty version", initialize_with(R"("")"), initialize_reply("2025-06-18")},
      {"initialize a prefix of a version", initialize_with(R"("2025")"), initialize_reply("2025-06-18")},
      {"initialize a number as version", initialize_with("20250618"), initialize_reply("2025-06-18")},
      {"initialize without params", R"({"id":0,"method":"initialize"})", initialize_reply("2025-06-18")},
      {"tools/list", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"t"}]}})"},
      {"tools/call in full",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"asset","arguments":{"symbol":"SOL"},"_meta":{"progressToken":"p1"}}})",
       R"(call {"arguments":{"symbol":"SOL"},"id":7,"name":"asset","token":"p1"})"},
      {"tools/call without params", R"({"id":"c","method":"tools/call"})",
       R"(call {"arguments":null,"id":"c","name":"","token":null})"},
      {"tools/call with a name that is no string", R"({"id":1,"method":"tools/call","params":{"name":5}})",
       R"(call {"arguments":null,"id":1,"name":"","token":null})"},
      {"tools/call with _meta that is no object",
       R"({"id":1,"method":"tools/call","params":{"name":"x","arguments":[1],"_meta":"p"}})",
       R"(call {"arguments":[1],"id":1,"name":"x","token":null})"},
      {"tools/call with a numeric token", R"({"id":1,"method":"tools/call","params":{"_meta":{"progressToken":3}}})",
       R"(call {"arguments":null,"id":1,"name":"","token":3})"},
      {"127 levels of nesting", R"({"id":1,"method":"ping","p":)" + nested(126) + "}",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"128 levels of nesting", R"({"id":1,"method":"ping","p":)" + nested(127) + "}", NOT_JSON},
      {"a bare array 127 deep", nested(127), ""},
      {"a bare array 128 deep", nested(128), NOT_JSON},
  };
  // One ServerInfo serves the whole table. The ping rows come before the first initialize row, so
  // no handshake is needed to get an answer.
  const ServerInfo info = test_server();
  for (const Row& row : rows) {
    EXPECT_EQ(outcome_text(handle_line(info, row.line)), row.expected) << row.what;
  }
}

TEST(HandleLine, ToolsListIsBuiltAnewEachTime) {
  int calls = 0;
  ServerInfo info = test_server();
  // Counts its runs, so the second reply must show 2; a list kept from the first request would
  // show 1 again. The counter is captured by reference and has to outlive info.
  info.tools = [&calls] { return Json::array({++calls}); };
  const std::string line = R"({"id":1,"method":"tools/list"})";
  EXPECT_EQ(outcome_text(handle_line(info, line)), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[1]}})");
  EXPECT_EQ(outcome_text(handle_line(info, line)), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[2]}})");
}

TEST(ToolReply, SuccessIsCompactSortedTextWithoutNulls) {
  const ToolCall call{.id = 7, .name = "asset", .arguments = nullptr, .progress_token = nullptr};
  // The keys are out of order and one value is null, to show that the text is sorted and that gone
  // is left out.
  const Json value{{"symbol", "SOL"}, {"price_usdt", 1.5}, {"gone", nullptr}};
  // The tool's value travels as JSON text inside a JSON string, hence the escaped quotes.
  // reply_line adds the line break that ends the message, which compact does not.
  EXPECT_EQ(reply_line(tool_reply(call, value)),
            R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"{\"price_usdt\":1.5,\"symbol\":\"SOL\"}",)"
            R"("type":"text"}],"isError":false}})"
            "\n");
}

TEST(ToolReply, ErrorTextIsUnchanged) {
  const ToolCall call{.id = "x", .name = "", .arguments = nullptr, .progress_token = nullptr};
  // A failed tool still gives a result, marked by isError, and not a JSON-RPC error. The message
  // is used as plain text: its quotes are escaped once for the surrounding string, and it is not
  // encoded as JSON first.
  EXPECT_EQ(platform::json::compact(tool_reply(call, std::unexpected(std::string("no tool \"é\"")))),
            R"({"id":"x","jsonrpc":"2.0","result":{"content":[{"text":"no tool \"é\"","type":"text"}],"isError":true}})");
}

TEST(CompactText, DropsNullMembersAtEveryDepth) {
  const Json value = Json::parse(R"({"a":1,"b":null,"c":[null,{"d":null}],"e":{"f":{"g":null,"h":"→"}}})");
  // Only object members are dropped. The null in the array stays, since removing it would shift
  // the elements after it, and an object that loses its last member stays as {}.
  EXPECT_EQ(compact_text(value), R"({"a":1,"c":[null,{}],"e":{"f":{"h":"→"}}})");
  // A floating-point 12.0 keeps its fraction and does not turn into the integer 12.
  EXPECT_EQ(compact_text(Json::parse(R"({"x":12.0,"y":0.13})")), R"({"x":12.0,"y":0.13})");
  // A null that is the whole value is no member of anything, so it is written out.
  EXPECT_EQ(compact_text(nullptr), "null");
}

TEST(Replies, Shapes) {
  EXPECT_EQ(platform::json::compact(ok_reply(1, Json::object())), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // An error takes the place of result, so a reply carries one or the other, and a null id is
  // written out instead of being dropped.
  EXPECT_EQ(platform::json::compact(error_reply(nullptr, -32601, "no method x")),
            R"({"error":{"code":-32601,"message":"no method x"},"id":null,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace omnera::mcp
