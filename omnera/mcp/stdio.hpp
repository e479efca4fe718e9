// The assistant server's line loop on standard input and output: lines in,
// one at a time in arrival order, replies out, each written whole and flushed
// at once. Standard output carries nothing but these replies.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "omnera/mcp/protocol.hpp"
#include "platform/rt/error.hpp"

namespace omnera::mcp {

// Standard input is read in pieces of this size.
inline constexpr std::size_t READ_BUFFER_BYTES = 8192;
// A client sends requests of a few kilobytes; a line longer than this is
// answered as "not JSON" and skipped to its end instead of being held whole.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{10} << 20;

// Cuts a byte stream into lines. A line ends at "\n"; that "\n" and one "\r"
// directly before it are removed, a "\r" anywhere else stays. A last line
// without "\n" still counts at the end of input.
class LineSplitter {
 public:
  struct Line {
    std::string text;       // empty when too_long
    bool too_long = false;  // more than the limit's bytes before its "\n"

    bool operator==(const Line&) const = default;
  };

  explicit LineSplitter(std::size_t max_line_bytes = MAX_LINE_BYTES) : max_line_bytes_(max_line_bytes) {}

  void feed(std::string_view bytes);
  // The next complete line, in order.
  std::optional<Line> next();
  // At the end of input, after every complete line: the unterminated rest.
  std::optional<Line> finish();

 private:
  std::size_t max_line_bytes_;
  std::string current_;
  bool discarding_ = false;  // the current line went over the limit
  std::deque<Line> ready_;
};

// Runs a tool call; the loop waits for it before it reads the next line.
using ToolHandler = std::function<boost::asio::awaitable<ToolResult>(ToolCall)>;

// Writes the reply as one line and flushes, under a process-wide lock so that
// a reply is never split. A failure (the client closed its end) is ignored:
// the loop goes on reading. Writing to a closed pipe raises SIGPIPE, which
// the server ignores.
void write_line(const Json& reply);
void write_line(int fd, const Json& reply);

// Reads standard input to its end, answering each line through handle_line
// and `handler`. Ends when the input ends (success) or a read fails (the
// error, "could not read standard input: ..."). A line that is not valid
// UTF-8 is answered as "not JSON" like any other broken line.
boost::asio::awaitable<platform::rt::Result<void>> serve_stdio(const ServerInfo& info, ToolHandler handler);
// The same over other descriptors, for tests.
boost::asio::awaitable<platform::rt::Result<void>> serve_lines(const ServerInfo& info, ToolHandler handler,
                                                               int input_fd, int output_fd);

}  // namespace omnera::mcp
