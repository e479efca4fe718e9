// The parts of the log that tests reach directly: the filter read from
// TOLVANE_LOG, the colour decision, and the line writer.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace spdlog::sinks {
class sink;
}

namespace platform::log {

// Comma-separated directives, each a bare level (the level of every target
// no other directive names) or "target=level". Levels: off, error, warn,
// info, debug, trace (any case) or 0-5; targets: letters, digits, '_', '-'
// and ':'. Blanks around a directive and around its '=' are ignored.
// A directive's target covers the lines whose target equals it or continues
// it after "::"; the longest covering target decides, and of two directives
// with the same target the later one. Without a bare level, lines of the
// targets that no directive covers are off.
class Filter {
 public:
  // Nothing when any directive is malformed or there is none.
  static std::optional<Filter> parse(std::string_view text);

  // The filter of an environment value: `value` when it parses, otherwise
  // `fallback` (and "info" if even that does not).
  static Filter from_env_value(const char* value, std::string_view fallback);

  bool enabled(Level level, std::string_view target) const {
    const int wanted = static_cast<int>(level);
    if (wanted > max_level_) return false;  // the common case of a debug line
    for (const Directive& d : directives_) {
      if (covers(d.target, target)) return wanted <= d.level;
    }
    return false;
  }

 private:
  struct Directive {
    std::string target;  // empty for a bare level
    int level;           // 0 = off, then as Level
  };

  static bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    const std::string_view rest = target.substr(directive.size());
    return rest.empty() || directive.empty() || rest.starts_with("::");
  }

  std::vector<Directive> directives_;  // longest target first
  int max_level_ = 0;
};

// Colours are on unless NO_COLOR is set to a non-empty value, whether or not
// the output is a terminal. `no_color` is the variable's value or null.
bool colour_wanted(const char* no_color);

// One output with the line layout
//   2026-03-05T14:30:00.045+05:30  INFO tolvane_core::engine: message
// (local time, the level right-aligned in five columns, in colour when
// asked). Safe to call from any thread.
std::shared_ptr<spdlog::sinks::sink> make_sink(std::FILE* file, bool colour);
void write_line(spdlog::sinks::sink& sink, Level level, std::string_view target, std::string_view message);

}  // namespace platform::log
