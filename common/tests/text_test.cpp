#include "common/text.h"

#include <gtest/gtest.h>

namespace velloc::text {
namespace {

TEST(TextTest, Utf8Lossy) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"ascii", "abc", "abc"},
      {"valid multibyte", "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"lone continuation", "a\x80z", "a\xef\xbf\xbdz"},
      {"truncated three-byte at end", "a\xe2\x82", "a\xef\xbf\xbd"},
      {"truncated then ascii", "\xe2\x82z", "\xef\xbf\xbdz"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"above max", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"utf16 bytes", std::string("\xff\xfe" "a\0", 4), std::string("\xef\xbf\xbd\xef\xbf\xbd" "a\0", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.input), c.expected);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

}  // namespace
}  // namespace velloc::text
