// Durations in their short debugging form ("2.4s", "750ms").
#include "platform/text/text.hpp"

#include <fmt/format.h>

namespace platform::text {

std::string duration_text(std::chrono::nanoseconds d) {
  // Integer arithmetic throughout: a float would print 1.333333333s as
  // 1.3333333330000001s. The magnitude is unsigned so that the most negative
  // count still has one.
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  const std::uint64_t ns = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);

  struct Unit {
    std::uint64_t size;  // in nanoseconds
    const char* suffix;
  };
  static constexpr Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  const Unit* unit = &units[3];
  for (const Unit& u : units) {
    if (ns >= u.size) {
      unit = &u;
      break;
    }
  }

  std::string out = negative ? "-" : "";
  out += fmt::format("{}", ns / unit->size);
  std::uint64_t rest = ns % unit->size;
  if (rest != 0) {
    out += '.';
    for (std::uint64_t place = unit->size / 10; rest != 0; place /= 10) {
      out += static_cast<char>('0' + rest / place);
      rest %= place;
    }
  }
  out += unit->suffix;
  return out;
}

}  // namespace platform::text
