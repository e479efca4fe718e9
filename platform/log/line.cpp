// The line layout, as a formatter of spdlog's colour sink.
#include <ctime>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "platform/log/filter.hpp"

namespace platform::log {
namespace {

// The switch names every enumerator; the return after it serves a value cast from some other
// integer.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// No name may be longer than five characters, because format() pads to that width by cutting a
// five-blank string.
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    default: return "TRACE";
  }
}

// Builds a line in one pass: cached date, milliseconds, cached zone, padded level, target,
// message. The date and zone strings are rebuilt when the second changes, so a change of the local
// offset shows from the next second on.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // The sink calls this under its lock, so the per-second cache needs none
    // of its own; localtime_r once a second, not once a line.
    using namespace std::chrono;
    // floor rounds towards the earlier second, which keeps the milliseconds below in the range 0
    // to 999.
    const auto secs = floor<seconds>(msg.time);
    if (secs != cached_second_) {
      cached_second_ = secs;
      const std::time_t tt = system_clock::to_time_t(secs);
      std::tm tm{};
      localtime_r(&tt, &tm);
      const long offset_minutes = tm.tm_gmtoff / 60;
      // The sign is written apart from the digits, so the division works on the absolute value: an
      // offset of -12600 seconds is -210 minutes and gives "-03:30".
      const long abs_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
      date_ = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
      zone_ = fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
    }
    const auto millis = duration_cast<milliseconds>(msg.time - secs).count();
    const std::string_view name = level_name(msg.level);

    auto out = std::back_inserter(dest);
    fmt::format_to(out, "{}.{:03}{} ", date_, millis, zone_);
    // "INFO" leaves one blank and "ERROR" none. A name of six characters would make substr throw.
    dest.append(std::string_view("     ").substr(name.size()));
    // The sink puts its colour codes around this range, so it must enclose the name alone, without
    // the padding before it.
    msg.color_range_start = dest.size();
    dest.append(name);
    msg.color_range_end = dest.size();
    fmt::format_to(out, " {}: {}\n", msg.logger_name, msg.payload);
  }

  // The copy starts with an empty cache of its own, so two sinks never share the unguarded
  // strings.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

 private:
  // The earliest possible time differs from any real second, so the first line fills the cache.
  std::chrono::system_clock::time_point cached_second_ = std::chrono::system_clock::time_point::min();
  std::string date_;
  std::string zone_;
};

using ColourSink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;

}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_sink(std::FILE* file, bool colour) {
  auto sink = std::make_shared<ColourSink>(file, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  // Replaces spdlog's default pattern; the colours set below show only when the mode is always.
  sink->set_formatter(std::make_unique<LineFormatter>());
  sink->set_color(spdlog::level::trace, sink->magenta);
  sink->set_color(spdlog::level::debug, sink->blue);
  sink->set_color(spdlog::level::info, sink->green);
  sink->set_color(spdlog::level::warn, sink->yellow);
  sink->set_color(spdlog::level::err, sink->red);
  return sink;
}

// Does no filtering, so callers check the level first. The message object holds views of target
// and message, which need to live only until sink.log returns; the target travels in spdlog's
// logger name field.
void write_line(spdlog::sinks::sink& sink, Level level, std::string_view target, std::string_view message) {
  const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                     spdlog::string_view_t(message.data(), message.size()));
  sink.log(msg);
}

}  // namespace platform::log
