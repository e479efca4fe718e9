// The structured log: every line carries the time, the level, the target (the
// module path, such as tolvane_core::engine) and the message. A filter read
// from the environment decides which lines are written.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace platform::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Options {
  std::string default_filter = "info";   // used when TOLVANE_LOG is unset or unparseable
  bool to_stderr = false;                // window mode logs to stdout, the assistant server to stderr
};

// Installs the logger once per process: filter from TOLVANE_LOG (the syntax is
// in filter.hpp; unset, empty or unparseable gives options.default_filter),
// colour unless NO_COLOR is set to a non-empty value. A second call is
// ignored. Before the first, lines go to stderr at the "info" filter.
void init(const Options& options);

// True when a line of this level and target would be written (or a Capture
// is alive). Cheap enough for hot paths.
bool enabled(Level level, std::string_view target);

// Writes one line (no-op when filtered out; a live Capture records it all the
// same).
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Trace, target)) write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

// For tests: while a Capture lives, every line (whatever the filter says) is
// also recorded here, so a test can assert the texts a module logs. Lines of
// every thread are recorded; Captures may overlap.
struct Record {
  Level level;
  std::string target;
  std::string message;
  // When it was logged, on the thread that logged it: a test that times what
  // the code did reads it here, unaffected by when the test got to look.
  std::chrono::steady_clock::time_point at{};
};

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;  // a copy, oldest first
  bool contains(Level level, std::string_view message) const;  // a record with exactly this message
};

}  // namespace platform::log
