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
      // The edges of each lead byte's range for the byte after it.
      {"lowest three-byte form", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"overlong three-byte form", "\xe0\x9f\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"last code point before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"lowest four-byte form", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"overlong four-byte form", "\xf0\x8f\xbf\xbf",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"lowest two-byte form", "\xc2\x80", "\xc2\x80"},
      {"overlong two-byte lead", "\xc1\xbf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"lead byte above F4", "\xf5\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"utf16 bytes", std::string("\xff\xfe" "a\0", 4), std::string("\xef\xbf\xbd\xef\xbf\xbd" "a\0", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.input), c.expected);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

// Only A-Z fold: protocol names are ASCII, and a byte of a UTF-8 sequence (or a letter of
// another script) must never match a different byte.
TEST(TextTest, AsciiCaseFolding) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true}, {"HTTPS", "https", true}, {"", "", true},
      {"ws", "wss", false},                   {"\xc3\x89", "\xc3\xa9", false},  // É, é
      {"@[`{", "`{@[", false},  // the neighbours of the letters do not fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal);
  }
  EXPECT_EQ(ascii_lower("\xc3\x89 ABC-z@["), "\xc3\x89 abc-z@[");
}

}  // namespace
}  // namespace velloc::text
