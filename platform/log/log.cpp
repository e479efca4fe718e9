#include "platform/log/log.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/sinks/sink.h>

#include "platform/log/filter.hpp"

namespace platform::log {
namespace {

struct Logger {
  Filter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
};

// The loggers and the capture table are never destroyed: threads that nobody
// joins (the market-data thread) may still log while the process exits.

// Until init() runs, library code and tests log to stderr at the "info"
// filter (or TOLVANE_LOG when set) rather than crash or vanish.
const Logger& fallback_logger() {
  static const Logger* logger = new Logger{Filter::from_env_value(std::getenv("TOLVANE_LOG"), "info"),
                                           make_sink(stderr, colour_wanted(std::getenv("NO_COLOR")))};
  return *logger;
}

// Set once by init() and never changed after, so readers need no lock.
std::atomic<const Logger*> installed{nullptr};

const Logger& current() {
  const Logger* logger = installed.load(std::memory_order_acquire);
  return logger != nullptr ? *logger : fallback_logger();
}

// The live Captures, keyed by address: the class holds no state of its own.
std::atomic<int> live_captures{0};
std::mutex captures_mutex;
std::map<const Capture*, std::vector<Record>>& captures() {
  static auto* map = new std::map<const Capture*, std::vector<Record>>;
  return *map;
}

void record(Level level, std::string_view target, std::string_view message) {
  const auto at = std::chrono::steady_clock::now();
  const std::lock_guard lock(captures_mutex);
  for (auto& [capture, records] : captures()) {
    records.push_back(Record{level, std::string(target), std::string(message), at});
  }
}

}  // namespace

void init(const Options& options) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const auto* logger =
        new Logger{Filter::from_env_value(std::getenv("TOLVANE_LOG"), options.default_filter),
                   make_sink(options.to_stderr ? stderr : stdout, colour_wanted(std::getenv("NO_COLOR")))};
    installed.store(logger, std::memory_order_release);
  });
}

bool enabled(Level level, std::string_view target) {
  return live_captures.load(std::memory_order_relaxed) > 0 || current().filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (live_captures.load(std::memory_order_relaxed) > 0) record(level, target, message);
  const Logger& logger = current();
  if (!logger.filter.enabled(level, target)) return;
  try {
    write_line(*logger.sink, level, target, message);
  } catch (...) {
    // A log line that cannot be written must not take its caller down.
  }
}

Capture::Capture() {
  const std::lock_guard lock(captures_mutex);
  captures().emplace(this, std::vector<Record>{});
  live_captures.fetch_add(1, std::memory_order_relaxed);
}

Capture::~Capture() {
  const std::lock_guard lock(captures_mutex);
  captures().erase(this);
  live_captures.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<Record> Capture::records() const {
  const std::lock_guard lock(captures_mutex);
  return captures().at(this);
}

bool Capture::contains(Level level, std::string_view message) const {
  const std::lock_guard lock(captures_mutex);
  for (const Record& r : captures().at(this)) {
    if (r.level == level && r.message == message) return true;
  }
  return false;
}

}  // namespace platform::log
