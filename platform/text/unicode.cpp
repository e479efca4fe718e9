// Unicode operations on typed text.
#include "platform/text/text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace platform::text {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point of the well-formed sequence s[begin, end), or -1. Every
// sequence here is at most four bytes, which keeps ICU's int32_t offsets
// safe whatever the length of the whole text.
UChar32 decode_exactly(std::string_view s, std::size_t begin, std::size_t end) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data() + begin);
  const auto length = static_cast<int32_t>(end - begin);
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  return i == length ? c : -1;
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin + 1;
    while (next < s.size() && next - begin < 4 && is_continuation(static_cast<unsigned char>(s[next]))) ++next;
    if (!is_white_space(decode_exactly(s, begin, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    if (!is_white_space(decode_exactly(s, start, end))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data() + i);
    // At most four bytes per step keeps ICU's int32_t offsets safe for any
    // length of text.
    const auto window = static_cast<int32_t>(std::min<std::size_t>(4, s.size() - i));
    int32_t n = 0;
    UChar32 c = 0;
    U8_NEXT(bytes, n, window, c);
    if (c < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string to_upper_unicode(std::string_view s) {
  // The root locale: the language-neutral full mapping, not the Turkish
  // dotted I of whatever locale the machine runs in.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string to_lower_unicode(std::string_view s) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // At most four bytes per step keeps ICU's int32_t offsets safe.
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data() + i);
    const auto window = static_cast<int32_t>(std::min<std::size_t>(4, bytes.size() - i));
    int32_t n = 0;
    UChar32 c = 0;
    U8_NEXT(data, n, window, c);
    if (c < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
    }
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace platform::text
