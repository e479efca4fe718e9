#include "omnera/update_check.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/text/text.hpp"

namespace omnera::update_check {

namespace {

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Characters a shell or an opener's command line could read as syntax.
bool shell_sensitive(UChar32 c) {
  switch (c) {
    case '"':
    case '\'':
    case '`':
    case '|':
    case '^':
    case '<':
    case '>':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_safe_web_url(std::string_view url) {
  const std::string trimmed = platform::text::trim_unicode(url);
  if (trimmed.empty()) return false;
  if (!starts_with_ascii_nocase(trimmed, "https://") && !starts_with_ascii_nocase(trimmed, "http://")) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(trimmed.data());
  const auto length = static_cast<std::int32_t>(trimmed.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // A byte that is not UTF-8 decodes as negative: neither white space nor
    // one of the seven, so it does not refuse the address.
    if (c >= 0 && (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || shell_sensitive(c))) return false;
  }
  return true;
}

}  // namespace omnera::update_check
