#include "platform/text/text.hpp"

#include <gtest/gtest.h>

namespace {

using platform::text::to_upper_unicode;
using platform::text::trim_unicode;

TEST(TrimUnicode, WhiteSpacePropertyAtBothEnds) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" sol ", "sol"},
      {"\t\n\v\f\r sol\r\n", "sol"},
      {"\u00a0sol\u00a0", "sol"},           // no-break space
      {"\u3000sol\u3000", "sol"},           // ideographic space
      {"\u2003\u2028sol\u2029\u0085", "sol"},  // em space, line and paragraph separators, next line
      {"\u1680\u202f\u205fsol", "sol"},
      {" a b ", "a b"},                    // inner blanks stay
      {" a\u00a0b ", "a\u00a0b"},
      {"\u200bsol\u200b", "\u200bsol\u200b"},  // zero width space is not white space
      {"\ufeffsol", "\ufeffsol"},
      {"é ", "é"},
      {" 日本 ", "日本"},
      {" \xff ", "\xff"},                  // invalid bytes are kept, not trimmed
      {"\xa0 x", "\xa0 x"},                // a lone continuation byte is not U+00A0
      {"x \xc2", "x \xc2"},                // a cut sequence at the end
      {"\xe3\x80", "\xe3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.text), c.trimmed) << c.text;
}

TEST(ToUpperUnicode, FullCaseMapping) {
  const struct {
    std::string_view text;
    std::string_view upper;
  } cases[] = {
      {"", ""},
      {"sol", "SOL"},
      {"Jup1", "JUP1"},
      {"straße", "STRASSE"},
      {"ß", "SS"},
      {"ﬁ", "FI"},
      {"ŉ", "ʼN"},
      {"istanbul", "ISTANBUL"},  // no Turkish dotted İ
      {"ǆ", "Ǆ"},
      {"éàü", "ÉÀÜ"},
      {"σς", "ΣΣ"},
      {"日本", "日本"},
      {"a\xff" "b", "A\uFFFDB"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper_unicode(c.text), c.upper) << c.text;
}

}  // namespace
