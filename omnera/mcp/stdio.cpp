/*
 * Reads a descriptor piece by piece, cuts the bytes into lines and writes a reply for each line
 * that needs one. serve_lines drives this: it feeds each read to the LineSplitter, empties the
 * splitter's queue through answer, and only then reads again, so replies leave in the order of
 * their requests. After the read that returns no bytes, finish supplies a last line without its
 * end.
 */
#include "omnera/mcp/stdio.hpp"

#include <cerrno>
#include <system_error>
#include <memory>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/rt/blocking.hpp"

namespace omnera::mcp {

// current_ and discarding_ carry an unfinished line from one call to the next, so a line may
// arrive in several pieces.
void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!discarding_) {
      // Tested before appending, so current_ stays within the limit. A "\r" before the line end
      // counts too: with a limit of 4, "abcd\n" passes but "abcd\r\n" is too long.
      if (current_.size() + piece.size() > max_line_bytes_) {
        discarding_ = true;
        // The swap gives up the buffer, whereas clear may keep its memory.
        std::string().swap(current_);
      } else {
        current_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    if (discarding_) {
      ready_.push_back(Line{{}, true});
    } else {
      // Done only once the "\n" is seen, as the "\r" may have come with an earlier piece.
      if (!current_.empty() && current_.back() == '\r') current_.pop_back();
      ready_.push_back(Line{std::move(current_), false});
    }
    // A moved-from string has no specified content, so it is cleared before the next line.
    current_.clear();
    discarding_ = false;
    bytes.remove_prefix(end + 1);
  }
}

std::optional<LineSplitter::Line> LineSplitter::next() {
  if (ready_.empty()) return std::nullopt;
  Line line = std::move(ready_.front());
  ready_.pop_front();
  return line;
}

std::optional<LineSplitter::Line> LineSplitter::finish() {
  std::optional<Line> rest;
  if (discarding_) {
    rest = Line{{}, true};
  } else if (!current_.empty()) {
    // Input that ended in "\n" leaves current_ empty and yields no extra line here.
    rest = Line{std::move(current_), false};
  }
  current_.clear();
  discarding_ = false;
  return rest;
}

namespace {

std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct ReadOutcome {
  ssize_t bytes = 0;
  int error = 0;
};

// One read on a blocking thread: standard input may be a pipe, a terminal or
// a plain file, and only a blocking read works on all three.
boost::asio::awaitable<ReadOutcome> read_some(int fd, std::shared_ptr<char[]> buffer) {
  // The lambda shares ownership of the buffer, which keeps it alive until the read returns. errno
  // belongs to the thread, so it is taken here, before the result leaves it.
  auto read = [fd, buffer] {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.get(), READ_BUFFER_BYTES);
      if (n < 0 && errno == EINTR) continue;
      return ReadOutcome{n, n < 0 ? errno : 0};
    }
  };
  co_return co_await platform::rt::spawn_blocking(std::move(read));
}

// The outcome of one line, answered or run.
boost::asio::awaitable<void> answer(const ServerInfo& info, const ToolHandler& handler, const LineSplitter::Line& line,
                                    int output_fd) {
  if (line.too_long) {
    write_line(output_fd, parse_error_reply());
    co_return;
  }
  LineOutcome outcome = handle_line(info, line.text);
  if (auto* reply = std::get_if<Reply>(&outcome)) {
    write_line(output_fd, reply->value);
  } else if (auto* call = std::get_if<Call>(&outcome)) {
    // This error stands as the answer when no handler was given.
    ToolResult result = std::unexpected(std::string("no tools"));
    if (handler) {
      // The handler gets a copy, because tool_reply needs the call's id afterwards.
      auto run = handler(call->call);
      result = co_await std::move(run);
    }
    write_line(output_fd, tool_reply(call->call, result));
  }
}

}  // namespace

void write_line(int fd, const Json& reply) {
  const std::string line = reply_line(reply);
  std::lock_guard lock(output_mutex());
  std::string_view rest = line;
  // write may accept only part of the line; the loop sends the rest under the same lock.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_line(const Json& reply) { write_line(STDOUT_FILENO, reply); }

// `info` is a reference held across every wait, so the caller must keep it alive until the
// coroutine ends.
boost::asio::awaitable<platform::rt::Result<void>> serve_lines(const ServerInfo& info, ToolHandler handler,
                                                               int input_fd, int output_fd) {
  LineSplitter splitter;
  std::shared_ptr<char[]> buffer(new char[READ_BUFFER_BYTES]);
  for (;;) {
    auto reading = read_some(input_fd, buffer);
    const ReadOutcome read = co_await std::move(reading);
    if (read.bytes < 0) {
      const std::string why = std::error_code(read.error, std::system_category()).message();
      co_return platform::rt::fail(fmt::format("could not read standard input: {}", why));
    }
    if (read.bytes == 0) break;
    splitter.feed(std::string_view(buffer.get(), static_cast<std::size_t>(read.bytes)));
    while (auto line = splitter.next()) co_await answer(info, handler, *line, output_fd);
  }
  if (auto line = splitter.finish()) co_await answer(info, handler, *line, output_fd);
  co_return platform::rt::Result<void>{};
}

boost::asio::awaitable<platform::rt::Result<void>> serve_stdio(const ServerInfo& info, ToolHandler handler) {
  co_return co_await serve_lines(info, std::move(handler), STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace omnera::mcp
