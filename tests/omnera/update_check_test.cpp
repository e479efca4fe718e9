/*
 * Runs is_safe_web_url over a single table of addresses and compares its verdict with the one the
 * row expects. The accepted rows fix the lenient side (scheme in either case, outer white space,
 * control characters, stray bytes), and the refused rows fix the strict side: other schemes, inner
 * white space, quotes and shell or markup characters.
 */
#include "omnera/update_check.hpp"

#include <string>

#include <gtest/gtest.h>

namespace omnera::update_check {
namespace {

struct UrlCase {
  std::string url;
  bool safe;
};

TEST(IsSafeWebUrl, AcceptsPlainWebAddressesOnly) {
  // The row with a NUL passes its length, 20 characters of address plus 4 for the NUL and the
  // letters after it, because a plain literal would end at the NUL and test a shorter address.
  const UrlCase cases[] = {
      {"https://example.com/app?src=updater", true},
      {"http://example.com", true},
      {"http://", true},  // the bare scheme counts
      {"HTTPS://EXAMPLE.COM/SETUP.EXE", true},
      {"HtTp://example.com", true},
      {"  https://example.com/a \t\n", true},  // trimmed first
      {"\u00a0https://example.com\u3000", true},  // Unicode white space trims too
      {"https://example.com/%20?q=a&b=c#x", true},
      {std::string("https://example.com/\0nul", 24), true},  // control characters are not looked at
      {"https://example.com/\x01", true},
      {"https://ex\xffmple.com", true},  // bytes that are not UTF-8 neither
      {"", false},
      {"   ", false},
      {"https:/example.com", false},
      {"ftp://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:someone@example.com", false},
      {"-https://example.com", false},
      {"example.com", false},
      {"https://exa mple.com", false},
      {"https://example.com/a\tb", false},
      {"https://example.com/\u00a0x", false},
      {"https://example.com/\u2028x", false},
      {"https://example.com/\u3000x", false},
      {"https://example.com/\u0085x", false},
      {"https://example.com/\"", false},
      {"https://example.com/'", false},
      {"https://example.com/`id`", false},
      {"https://example.com/|x", false},
      {"https://example.com/^", false},
      {"https://example.com/<script>", false},
      {"https://example.com/>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_web_url(c.url), c.safe) << c.url;
}

}  // namespace
}  // namespace omnera::update_check
