/*
 * Tests the base64 encoder against the standard test vectors and checks that the strict decoder
 * takes back only canonical, padded, standard-alphabet text, returning nullopt for everything
 * else.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloc::base64 {
namespace {

// Copies the text's bytes unchanged so inputs can be written as literals.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesRfc4648Vectors) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(encode(bytes_of(c.input)), c.expected);
    // The strict decoder takes back everything the encoder writes.
    EXPECT_EQ(decode_strict(c.expected), std::optional(bytes_of(c.input)));
  }
}

// Each rejected case breaks one rule: alphabet, padding, whitespace, unused bits or text after the
// padding. "AB==" fails because 'B' leaves non-zero bits beyond the single decoded byte.
TEST(Base64, StrictDecodeAcceptsOnlyCanonicalPaddedStandardText) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::optional<std::vector<uint8_t>> expected;
  };
  const std::vector<uint8_t> ff_fe = {0xff, 0xfe};
  const Case cases[] = {
      {"canonical", "//4=", ff_fe},
      {"empty", "", std::vector<uint8_t>{}},
      {"url-safe alphabet", "__4=", std::nullopt},
      {"unpadded", "//4", std::nullopt},
      {"line break", "//4=\n", std::nullopt},
      {"line break inside", "Zm9v\nYmFy", std::nullopt},
      {"blank", "Zm9v YmFy", std::nullopt},
      {"non-zero trailing bits", "AB==", std::nullopt},
      {"text after padding", "Zg==Zg==", std::nullopt},
      {"padding only", "====", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_strict(c.input), c.expected);
  }
}

}  // namespace
}  // namespace velloc::base64
