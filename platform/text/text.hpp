// The number, duration and time texts the system shows, in one place, and the
// Unicode operations on typed text.
//
// Numbers follow one convention throughout: NaN is written "NaN" and the
// infinities "inf" and "-inf" (with "+inf" where a sign is always shown).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// "{}": the shortest decimal that reads back as the same double, never with an
// exponent, and without a fractional part when whole (1.0 -> "1", 0.01 ->
// "0.01", 1e21 -> "1000000000000000000000", -0.0 -> "-0").
std::string shortest(double v);

// "{:.N}": exactly `decimals` digits after the point, rounded half to even on
// the exact binary value (as printf does). fixed(2.25, 1) == "2.2".
std::string fixed(double v, int decimals);

// "{:+.N}": like fixed, with the sign always shown: "+1.50", "-0.25", "+0.00",
// "-0.00" for negative zero, "NaN", "+inf", "-inf".
std::string signed_fixed(double v, int decimals);

// "{:?}" of a duration: the largest unit in which the value is at least one
// (s, ms, µs, ns), with the fraction written out and trailing zeros dropped:
// "15s", "750ms", "2.4s", "1.333333333s", "1.5µs", "0ns". A negative
// duration is its magnitude after a "-".
std::string duration_text(std::chrono::nanoseconds d);

// Local wall-clock time "%H:%M:%S%.3f": 14:03:07.045, milliseconds cut, not
// rounded.
std::string local_time_millis(std::chrono::system_clock::time_point t);
std::string local_time_millis_now();

// Local time of unix seconds through a strftime pattern, with English names
// whatever the locale ("%d %b %H:%M" -> "05 Mar 14:30"). "%Y" always has four
// digits (a sign beyond them); "%.3f", "%.6f", "%.9f" write the fraction of
// the second. Seconds before the epoch work; seconds outside the calendar's
// range give the seconds in decimal ("-99999999999999999").
std::string format_local_time(std::int64_t unix_seconds, std::string_view pattern);

// Unicode white space trimmed from both ends (ICU's White_Space property).
std::string trim_unicode(std::string_view s);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view s);

// Full Unicode upper-casing ("ß" -> "SS"); invalid UTF-8 is replaced by U+FFFD.
std::string to_upper_unicode(std::string_view s);

// Full Unicode lower-casing in the root locale; invalid UTF-8 is replaced by
// U+FFFD.
std::string to_lower_unicode(std::string_view s);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD
// (file paths on Linux are bytes).
std::string lossy_utf8(std::string_view bytes);

// One word for a POSIX shell: the text in single quotes, each single quote
// written as '\'' so that blanks, quotes and $ survive as they are.
std::string shell_quote(std::string_view s);

// A price sent as text, converted with one correctly rounded conversion of the
// whole text: an optional sign, digits with an optional point with at least
// one digit on either side, an optional exponent; or inf, infinity, nan in any
// case. No blanks, no empty text, nothing after the number.
std::optional<double> parse_price(std::string_view s);

}  // namespace platform::text
