/*
 * Checks that input is cut into lines under a size limit and that each request line gets its
 * answer on one output line. The splitter cases are a table run through one helper, which feeds
 * chunks, drains the finished lines and then asks for the rest. The server cases run the coroutine
 * over real pipes: one thread writes the input, another collects the output, and an io_context on
 * the calling thread drives the loop. The order in which pipe ends are closed matters, because
 * each reader stops only at end of file.
 */
#include "omnera/mcp/stdio.hpp"

#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace omnera::mcp {
namespace {

using Line = LineSplitter::Line;

// Drains next() until it is empty after each chunk, since one chunk may complete several lines or
// none.
std::vector<Line> split(const std::vector<std::string>& chunks, std::size_t max_line = MAX_LINE_BYTES) {
  LineSplitter splitter(max_line);
  std::vector<Line> lines;
  for (const std::string& chunk : chunks) {
    splitter.feed(chunk);
    while (auto line = splitter.next()) lines.push_back(*line);
  }
  // Gives the part after the last line feed: "a\nb" yields a from next() and b from here, while
  // "a\n" leaves nothing.
  if (auto rest = splitter.finish()) lines.push_back(*rest);
  return lines;
}

Line text(std::string s) { return Line{std::move(s), false}; }
// An overlong line is expected as the flag with empty text, so none of its bytes come back.
const Line too_long{{}, true};

TEST(LineSplitter, Table) {
  struct Row {
    const char* what;
    std::vector<std::string> chunks;
    std::size_t max_line;
    std::vector<Line> lines;
  };
  // The limit counts the text without its line feed: at 4, "abcd" passes and "abcde" does not. In
  // the row with chunks ab, cd, e, the fifth byte arrives in the third chunk; the rest up to the
  // line feed is dropped, and "ok" starts a fresh line.
  const Row rows[] = {
      {"nothing", {}, 100, {}},
      {"one line", {"a\n"}, 100, {text("a")}},
      {"a last line without a line feed", {"a\nb"}, 100, {text("a"), text("b")}},
      {"empty lines count", {"\n\n"}, 100, {text(""), text("")}},
      {"CR LF loses the CR", {"a\r\nb\r\n"}, 100, {text("a"), text("b")}},
      {"only one CR goes", {"a\r\r\n"}, 100, {text("a\r")}},
      {"a CR elsewhere stays", {"a\rb\n"}, 100, {text("a\rb")}},
      {"a CR at the end of input stays", {"a\r"}, 100, {text("a\r")}},
      {"lines across chunks", {"ab", "c\nd", "e\n"}, 100, {text("abc"), text("de")}},
      {"a CR LF split across chunks", {"a\r", "\n"}, 100, {text("a")}},
      {"exactly the limit", {"abcd\n"}, 4, {text("abcd")}},
      {"over the limit, then on", {"abcde\nok\n"}, 4, {too_long, text("ok")}},
      {"over the limit across chunks", {"ab", "cd", "e", "fg\nok"}, 4, {too_long, text("ok")}},
      {"over the limit at the end of input", {"ok\nabcdef"}, 4, {text("ok"), too_long}},
  };
  for (const Row& row : rows) EXPECT_EQ(split(row.chunks, row.max_line), row.lines) << row.what;
}

// Runs serve_lines over a pipe fed with `input` and returns what it wrote.
struct Served {
  std::string output;
  platform::rt::Result<void> result;
};

// Both pipe ends need their own thread because a pipe holds a bounded amount: a long input would
// block the write before the loop starts, and unread output could block the server.
Served serve(const std::string& input, ToolHandler handler) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  // Closing the write end when done is what gives serve_lines its end of input; without it
  // context.run() would not return.
  std::thread writer([fd = in[1], input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      // A write may take only part of the data, so the loop advances by what was taken.
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  std::string output;
  // Fills output by reference, so output may be read only after this thread is joined.
  std::thread reader([fd = out[0], &output] {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  });
  const ServerInfo info{.name = "srv", .version = "1", .instructions = "", .tools = [] { return Json::array(); }};
  boost::asio::io_context context;
  std::optional<platform::rt::Result<void>> result;
  boost::asio::co_spawn(context, serve_lines(info, std::move(handler), in[0], out[1]),
                        [&](std::exception_ptr e, platform::rt::Result<void> r) {
                          // An exception from the coroutine leaves through context.run() and so
                          // fails the test.
                          if (e) std::rethrow_exception(e);
                          result = std::move(r);
                        });
  context.run();
  ::close(out[1]);
  // The joins come after out[1] is closed: the reader's last read returns 0 only once no write end
  // is open.
  writer.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  return {output, result.value()};
}

// Covers both outcomes of a tool: the name "fail" gives an error text, other names give their own
// call back as JSON.
boost::asio::awaitable<ToolResult> echo_tool(ToolCall call) {
  if (call.name == "fail") co_return std::unexpected(std::string("it failed"));
  co_return Json{{"name", call.name}, {"args", call.arguments}};
}

// Seven input lines give five answers: the blank line and the notification, which has no id, get
// none. The bytes C3 28 are not valid UTF-8 and are answered with id null, and the last ping
// counts although no line feed ends it.
TEST(ServeLines, AnswersEachLineInOrder) {
  const std::string input =
      "{\"id\":1,\"method\":\"ping\"}\r\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"b\":null,\"a\":1}}}\n"
      "\xC3\x28\n"
      "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"fail\"}}\n"
      "{\"id\":4,\"method\":\"ping\"}";
  const Served served = serve(input, echo_tool);
  ASSERT_TRUE(served.result.has_value());
  // The null argument b is gone from the echoed call, and a failing tool is still a result, with
  // isError true, rather than a protocol error.
  EXPECT_EQ(served.output,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"args\\\":{\\\"a\\\":1},"
            "\\\"name\\\":\\\"echo\\\"}\",\"type\":\"text\"}],\"isError\":false}}\n"
            "{\"error\":{\"code\":-32700,\"message\":\"not JSON\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"it failed\",\"type\":\"text\"}],"
            "\"isError\":true}}\n"
            "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(ServeLines, EmptyInputWritesNothing) {
  const Served served = serve("", echo_tool);
  EXPECT_TRUE(served.result.has_value());
  EXPECT_EQ(served.output, "");
}

// One byte over the limit costs a single error answer, and the next line is served as usual.
TEST(ServeLines, AnOverlongLineIsAnsweredAndSkipped) {
  const std::string input = std::string(MAX_LINE_BYTES + 1, ' ') + "\n{\"id\":9,\"method\":\"ping\"}\n";
  const Served served = serve(input, echo_tool);
  EXPECT_EQ(served.output,
            "{\"error\":{\"code\":-32700,\"message\":\"not JSON\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// A directory opens for reading, but read() on it fails with EISDIR, which gives a read error
// without a fake. The output descriptor can be -1 because there is no line to answer.
TEST(ServeLines, AReadErrorEndsTheLoopWithAnError) {
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  boost::asio::io_context context;
  std::optional<platform::rt::Result<void>> result;
  const ServerInfo info{.name = "srv", .version = "1", .instructions = "", .tools = {}};
  boost::asio::co_spawn(context, serve_lines(info, echo_tool, directory, -1),
                        [&](std::exception_ptr, platform::rt::Result<void> r) { result = std::move(r); });
  context.run();
  ::close(directory);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message, "could not read standard input: Is a directory");
}

// With the read end closed, a write raises SIGPIPE, whose default action ends the process;
// ignoring the signal turns it into an EPIPE error that write_line has to swallow.
TEST(WriteLine, AClosedOutputIsIgnored) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  write_line(fds[1], Json{{"id", 1}});  // must neither throw nor end the process
  ::close(fds[1]);

  // Still whole lines on an open pipe after the failed write.
  ASSERT_EQ(::pipe(fds), 0);
  write_line(fds[1], Json{{"id", 2}});
  ::close(fds[1]);
  std::string got;
  char chunk[256];
  // No reader thread is needed here, as the short line fits in the pipe; the loop ends because the
  // write end is already closed.
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "{\"id\":2}\n");
}

}  // namespace
}  // namespace omnera::mcp
