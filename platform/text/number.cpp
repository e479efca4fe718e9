// Number texts and the price reader.
//
// Everything here is locale-independent on purpose: the window toolkit sets
// the C locale from the environment, and a German locale must not turn
// "1.50" into "1,50" or make "1.5" unreadable.
#include "platform/text/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace platform::text {
namespace {

// The texts shared by every number form for the values that have no digits.
std::optional<std::string> non_finite(double v, bool plus_sign) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : (plus_sign ? "+inf" : "inf");
  return std::nullopt;
}

}  // namespace

std::string shortest(double v) {
  if (auto text = non_finite(v, false)) return *text;

  // The shortest round-trip digits come from the scientific form; the fixed
  // form of to_chars would print the exact binary value of large numbers
  // (1e23 as 99999999999999991611392) instead of padding the shortest digits
  // with zeros.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc{}) return fmt::format("{}", v);  // cannot happen: 64 bytes hold any double
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));

  const std::size_t e_pos = sci.find('e');
  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);

  // digits d1 d2 ... dn stand for d1.d2...dn × 10^exponent.
  const int count = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  if (exponent >= count - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
  } else if (exponent >= 0) {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string fixed(double v, int decimals) {
  if (auto text = non_finite(v, false)) return *text;
  return fmt::format("{:.{}f}", v, decimals < 0 ? 0 : decimals);
}

std::string signed_fixed(double v, int decimals) {
  if (auto text = non_finite(v, true)) return *text;
  return fmt::format("{:+.{}f}", v, decimals < 0 ? 0 : decimals);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<double> parse_price(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const std::string_view body = s.substr(i);
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return negative ? -inf : inf;
  }
  if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // The grammar is checked here rather than left to from_chars, which also
  // takes "nan(…)" and would stop early on hexadecimal or trailing text.
  // Along the way: the decimal position of the first significant digit,
  // which tells an overflow from an underflow when from_chars reports one.
  std::int64_t magnitude = 0;
  bool significant = false;
  std::size_t digit_count = 0;
  for (; i < s.size() && is_digit(s[i]); ++i, ++digit_count) {
    if (s[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_digit(s[i]); ++i, ++digit_count) {
      if (significant) continue;
      if (s[i] != '0') significant = true;
      else --magnitude;
    }
  }
  if (digit_count == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    if (i == s.size() || !is_digit(s[i])) return std::nullopt;
    std::int64_t exponent = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Saturate: any exponent past a billion is as good as infinite.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    magnitude += exp_negative ? -exponent : exponent;
  }
  if (i != s.size()) return std::nullopt;

  // from_chars reads a leading '-' but not a '+'.
  const std::string_view number = s.substr(s.front() == '+' ? 1 : 0);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the correctly rounded result is
    // the infinity or the zero of that sign.
    value = magnitude > 0 ? inf : 0.0;
    return negative ? -value : value;
  }
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace platform::text
