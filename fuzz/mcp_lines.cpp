// The assistant server's line loop: one input is everything a client writes
// on standard input. Every request with an id gets exactly one reply line,
// in order, with that id; every other line that is not blank and not JSON is
// answered "not JSON"; standard output holds only JSON-RPC lines.
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz.hpp"
#include "omnera/mcp/protocol.hpp"
#include "omnera/mcp/stdio.hpp"

namespace {

namespace mcp = omnera::mcp;
using mcp::Json;

boost::asio::awaitable<mcp::ToolResult> tool(mcp::ToolCall call) {
  if (call.name == "fail") co_return std::unexpected(std::string("failed"));
  co_return Json{{"echo", call.arguments}};
}

int memory_file(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

std::string contents(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

// What each line is owed, line by line as handle_line sees it: the id its
// one reply carries, or nothing.
std::vector<Json> expected_ids(const mcp::ServerInfo& info, std::string_view input) {
  std::vector<Json> ids;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const mcp::LineOutcome outcome = mcp::handle_line(info, line);
    if (const auto* reply = std::get_if<mcp::Reply>(&outcome)) ids.push_back(reply->value.at("id"));
    if (const auto* call = std::get_if<mcp::Call>(&outcome)) ids.push_back(call->call.id);
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const mcp::ServerInfo info{.name = "fuzz", .version = "1", .instructions = "", .tools = [] { return Json::array(); }};
  const int in = memory_file("stdin");
  const int out = memory_file("stdout");
  FUZZ_CHECK(in >= 0 && out >= 0, "no memory file");
  FUZZ_CHECK(::write(in, input.data(), input.size()) == static_cast<ssize_t>(input.size()), "short write");
  ::lseek(in, 0, SEEK_SET);

  boost::asio::io_context context;
  std::optional<platform::rt::Result<void>> result;
  boost::asio::co_spawn(context, mcp::serve_lines(info, tool, in, out),
                        [&](std::exception_ptr error, platform::rt::Result<void> r) {
                          FUZZ_CHECK(!error, "the loop threw");
                          result = std::move(r);
                        });
  context.run();
  FUZZ_CHECK(result && result->has_value(), "the loop did not end well at the end of its input");

  const std::string written = contents(out);
  ::close(in);
  ::close(out);
  FUZZ_CHECK(written.empty() || written.back() == '\n', "a reply without its line end");
  std::vector<Json> ids;
  std::string_view rest = written;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string line(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    const Json reply = Json::parse(line, nullptr, false);
    FUZZ_CHECK(!reply.is_discarded() && reply.is_object(), "not a JSON line: %s", line.c_str());
    FUZZ_CHECK(reply.value("jsonrpc", "") == "2.0" && reply.contains("id"), "not a JSON-RPC reply: %s", line.c_str());
    FUZZ_CHECK(reply.contains("result") != reply.contains("error"), "neither result nor error: %s", line.c_str());
    ids.push_back(reply.at("id"));
  }
  const std::vector<Json> owed = expected_ids(info, input);
  FUZZ_CHECK(ids == owed, "%zu replies for %zu answered lines", ids.size(), owed.size());
  return 0;
}
