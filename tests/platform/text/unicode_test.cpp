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

TEST(IsValidUtf8, WellFormedOnly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\x9F and \xE2\x80\x93 and \xF0\x9F\x98\x80", true},
      {"\xC3", false},              // cut short
      {"\x80", false},              // lone continuation byte
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"ok\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(ShellQuote, OneWordWhateverItHolds) {
  EXPECT_EQ(platform::text::shell_quote("/usr/bin/tolvane"), "'/usr/bin/tolvane'");
  EXPECT_EQ(platform::text::shell_quote("/opt/my apps/tolvane"), "'/opt/my apps/tolvane'");
  EXPECT_EQ(platform::text::shell_quote("it's $HOME"), "'it'\\''s $HOME'");
  EXPECT_EQ(platform::text::shell_quote(""), "''");
}
