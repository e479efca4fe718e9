// Local wall-clock texts.
//
// Patterns go through strftime_l with the "C" locale so that month and day
// names stay English whatever locale the window toolkit installs. A few
// conversions are ours: "%Y" always has four digits (so that "%Y-%m-%d" is a
// fixed-width day) and "%.3f", "%.6f", "%.9f" write the fraction of the second.
#include "platform/text/text.hpp"

#include <clocale>
#include <ctime>
#include <locale.h>

#include <fmt/format.h>

namespace platform::text {
namespace {

locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// strftime of one conversion (or of a run of literal text): a strftime result
// of 0 means either "empty" or "too small", so a sentinel byte keeps the
// result from ever being empty.
void append_strftime(std::string& out, const std::string& pattern, const std::tm& tm) {
  const std::string guarded = pattern + "\x01";
  std::string buf(64 + guarded.size() * 4, '\0');
  for (;;) {
    const std::size_t n = strftime_l(buf.data(), buf.size(), guarded.c_str(), &tm, c_locale());
    if (n > 0) {
      out.append(buf.data(), n - 1);
      return;
    }
    if (buf.size() > (1u << 20)) return;  // a pattern no real caller writes
    buf.resize(buf.size() * 2);
  }
}

// GNU flags ("%-d") and the E and O modifiers come before the conversion.
bool is_modifier(char c) { return c == '-' || c == '_' || c == '0' || c == '^' || c == '#' || c == 'E' || c == 'O'; }

void append_year(std::string& out, long long year) {
  // ISO 8601: four digits, a sign before years beyond them or before year 0.
  if (year < 0) out += fmt::format("-{:04}", -year);
  else if (year > 9999) out += fmt::format("+{}", year);
  else out += fmt::format("{:04}", year);
}

std::string format_tm(const std::tm& tm, std::string_view pattern, std::int64_t nanos) {
  std::string out;
  std::string pending;  // literal text and plain conversions, handed to strftime in one go
  auto flush = [&] {
    if (!pending.empty()) append_strftime(out, pending, tm);
    pending.clear();
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      pending += pattern[i];
      continue;
    }
    if (i + 1 == pattern.size()) {
      pending += "%%";  // a lone '%' at the end stays itself
      continue;
    }
    const std::string_view rest = pattern.substr(i + 1);
    if (rest.front() == 'Y') {
      flush();
      append_year(out, static_cast<long long>(tm.tm_year) + 1900);
      i += 1;
    } else if (rest.size() >= 3 && rest[0] == '.' && rest[2] == 'f' && (rest[1] == '3' || rest[1] == '6' || rest[1] == '9')) {
      flush();
      const int digits = rest[1] - '0';
      std::int64_t scaled = nanos;
      for (int d = digits; d < 9; ++d) scaled /= 10;  // cut, never rounded
      out += fmt::format(".{:0{}}", scaled, digits);
      i += 3;
    } else {
      // Keep "%%" and every other conversion (with its GNU flag such as
      // "%-d") whole for strftime.
      pending += pattern[i];
      pending += pattern[++i];
      if (is_modifier(rest.front()) && i + 1 < pattern.size()) {
        pending += pattern[++i];
      }
    }
  }
  flush();
  return out;
}

}  // namespace

std::string local_time_millis(std::chrono::system_clock::time_point t) {
  // floor, not a cast: a time before 1970 must not round up to the next second.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(millis);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return "00:00:00.000";
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, (millis - secs).count());
}

std::string local_time_millis_now() { return local_time_millis(std::chrono::system_clock::now()); }

std::string format_local_time(std::int64_t unix_seconds, std::string_view pattern) {
  const std::time_t tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return fmt::format("{}", unix_seconds);
  return format_tm(tm, pattern, 0);
}

}  // namespace platform::text
