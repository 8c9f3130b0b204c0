#include "node/src/backend/body_text.h"

#include <gtest/gtest.h>

namespace velloc::node {
namespace {

TEST(BodyTextTest, Decoding) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string body;
    const char* content_type;
    std::string expected;
  } cases[] = {
      {"no charset is utf-8", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"ill-formed utf-8 replaced", "a\xFF" "b", "", "a\xEF\xBF\xBD" "b"},
      {"utf-8 bom dropped", "\xEF\xBB\xBFok", "text/plain; charset=latin1", "ok"},
      {"latin1 label is windows-1252", "\xE9\x80", "text/plain; charset=ISO-8859-1", "\xC3\xA9\xE2\x82\xAC"},
      {"quoted charset", "\xE9", "text/plain; format=x; charset=\"latin1\"", "\xC3\xA9"},
      {"quoted value with semicolon before charset", "\xE9", "text/plain; a=\"x;charset=utf-8\"; charset=latin1",
       "\xC3\xA9"},
      {"utf-16le bom", "\xFF\xFE" "a\0\xAC\x20"s, "", "a\xE2\x82\xAC"},
      {"utf-16be bom over charset", "\xFE\xFF\0a"s, "text/plain; charset=latin1", "a"},
      {"utf-16 surrogate pair", "\x3D\xD8\x00\xDE"s, "text/plain; charset=utf-16le", "\xF0\x9F\x98\x80"},
      {"utf-16 lone surrogate and odd byte", "\x00\xD8" "a\0x"s, "text/plain;charset=utf-16",
       "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
      {"unknown charset falls back to utf-8", "\xC3\xA9", "text/plain; charset=klingon", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.expected);
  }
}

}  // namespace
}  // namespace velloc::node
