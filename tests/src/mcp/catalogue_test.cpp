/*
 * Pins the exact text that the server answers to the tool list and initialize requests, along with
 * a few rules of the tool schemas. Requests go in as raw JSON-RPC lines and come back as finished
 * reply lines, so key order and the closing newline count too.
 */
#include "src/mcp/catalogue.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "omnera/mcp/protocol.hpp"
#include "src/mcp/server.hpp"

namespace tolvane::mcp {
namespace {

// Binary mode keeps the line endings as stored. A file that can't be opened gives an empty string,
// so the comparison fails instead of the read.
std::string golden(const char* name) {
  const std::filesystem::path file = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests/src/mcp/fixtures" / name;
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Works only for lines that produce a reply; for another outcome std::get throws and the test
// fails.
std::string reply_to(const std::string& line) {
  auto outcome = omnera::mcp::handle_line(server_info(), line);
  return omnera::mcp::reply_line(std::get<omnera::mcp::Reply>(outcome).value);
}

TEST(Catalogue, ToolsListIsTheGoldenText) {
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  EXPECT_EQ(reply_to(request), golden("tools_list_reply.jsonl"));
  EXPECT_EQ(reply_to(request), reply_to(request));
}

TEST(Catalogue, SharedSymbolSchema) {
  const auto list = tools();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[1]["inputSchema"]["properties"]["symbol"], list[2]["inputSchema"]["properties"]["symbol"]);
  EXPECT_EQ(list[1]["inputSchema"]["properties"]["symbol"], list[3]["inputSchema"]["properties"]["symbol"]);
  EXPECT_FALSE(list[0]["inputSchema"].contains("required"));
  EXPECT_FALSE(list[4]["inputSchema"].contains("required"));
  EXPECT_TRUE(list[4]["inputSchema"]["properties"]["limit"]["maximum"].is_number_integer());
}

TEST(Catalogue, InitializeCarriesTheServerRecord) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"probe","version":"1.0.0"}}})";
  // The client asks for 2025-11-25 but the server answers with 2025-06-18. INSTRUCTIONS is pasted
  // in unescaped, so it must hold nothing that JSON would escape.
  EXPECT_EQ(reply_to(line),
            R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":")" +
                std::string(INSTRUCTIONS) +
                R"(","protocolVersion":"2025-06-18","serverInfo":{"name":"tolvane","version":"0.1.48"}}})"
                "\n");
  EXPECT_EQ(INSTRUCTIONS.find('\n'), std::string_view::npos);
  EXPECT_TRUE(INSTRUCTIONS.starts_with("Tolvane follows crypto assets on Binance, Bybit, OKX, MEXC, Gate and "));
  EXPECT_TRUE(INSTRUCTIONS.ends_with("report layouts that these instructions leave out."));
}

}  // namespace
}  // namespace tolvane::mcp
