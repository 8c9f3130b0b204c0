/*
 * Tests the JSON writer's output: string quoting with lossy UTF-8 repair, the compact and pretty
 * layouts of Writer, and the shortest round-tripping number text of append_f32, append_f64,
 * append_plain and shortest_digits. Fixed tables pin exact forms. Seeded random inputs compare the
 * quoting against reference_quoted and check float text with f32_fault, which reads the text back
 * with strtof and uses printf precision as an oracle for shortness. bits_of prints a failing
 * float's bit pattern so the case can be rerun.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/float_format.h"
#include "common/text.h"

namespace velloc::json {
namespace {

std::string json_quoted(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

TEST(JsonString, Escapes) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // An invalid byte sequence becomes U+FFFD (EF BF BD): a truncated sequence gives one
  // replacement, while overlong, surrogate and out-of-range forms give one per byte, so "\xC0\xAF"
  // gives two.
  const Case cases[] = {
      {"plain", "hello world", R"("hello world")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"nul", "a\0b"s, R"("a\u0000b")"},
      {"other controls lower-case hex", "\x01\x0b\x1b\x1f", R"("\u0001\u000b\u001b\u001f")"},
      {"slash and DEL unchanged", "/\x7f", "\"/\x7f\""},
      {"non-ASCII unchanged", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"U+FFFD itself unchanged", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"lone continuation", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"truncated at end", "a\xE2\x82", "\"a\xEF\xBF\xBD\""},
      {"truncated before ASCII", "\xE2\x82x", "\"\xEF\xBF\xBDx\""},
      {"overlong two-byte", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong three-byte", "\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"0xFF", "\xFF\"", "\"\xEF\xBF\xBD\\\"\""},
      {"bad byte then escape", "\xC3\n", "\"\xEF\xBF\xBD\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_quoted(c.input), c.expected);
  }
}

// Independent model of the string form: lossy UTF-8 first, then the ASCII escapes.
std::string reference_quoted(std::string_view s) {
  // The model repairs the whole text first, so escape handling sees only valid UTF-8 and
  // replacement characters are never escaped.
  const std::string clean = text::utf8_lossy(s);
  std::string out = "\"";
  for (unsigned char c : clean) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST(JsonString, RandomBytesMatchReferenceAndStayValidUtf8) {
  // A fixed seed makes every round reproducible, and a failure reports its round number.
  std::mt19937 rng(7);
  // Bytes drawn mostly from the interesting ranges: controls, specials, UTF-8 lead and
  // continuation bytes.
  const std::string alphabet = std::string("\x00\x01\x1f\"\\/aZ\x7f", 9) +
                               "\x80\x9f\xa0\xbf\xc0\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff";
  for (int round = 0; round < 20000; ++round) {
    // Long runs of plain letters too, so that clean 8-byte words meet every boundary.
    std::string s(round % 100 == 0 ? 1000 + rng() % 3000 : rng() % 40, '\0');
    // Each byte is a random lower-case letter or a draw from the alphabet, with about equal odds.
    for (auto& ch : s) ch = rng() % 2 ? static_cast<char>('a' + rng() % 26) : alphabet[rng() % alphabet.size()];
    const std::string got = json_quoted(s);
    ASSERT_EQ(got, reference_quoted(s)) << "round " << round;
    ASSERT_TRUE(text::is_valid_utf8(got));
  }
}

TEST(JsonString, LongEscapeHeavyTexts) {
  // Output far longer than the input: the room made ahead must grow several times.
  const std::string controls(5000, '\x01');
  std::string expected = "\"";
  for (size_t i = 0; i < controls.size(); ++i) expected += "\\u0001";
  EXPECT_EQ(json_quoted(controls), expected + "\"");
  const std::string bad(5000, '\xFF');
  std::string replaced = "\"";
  // Each lone 0xFF is replaced on its own by the three bytes of U+FFFD.
  for (size_t i = 0; i < bad.size(); ++i) replaced += "\xEF\xBF\xBD";
  EXPECT_EQ(json_quoted(bad), replaced + "\"");
}

TEST(JsonString, AppendsToExistingText) {
  std::string out = "x=";
  append_string(out, "a\"");
  EXPECT_EQ(out, R"(x="a\"")");
}

TEST(JsonWriter, Layouts) {
  // The same call sequence feeds both layouts. Compact output has no spaces. Pretty output puts
  // each member and element on its own line with a two-space indent per level and a space after
  // the colon, and ends without a newline; empty containers stay as [] and {} in both.
  const auto write = [](Writer& w) {
    w.begin_object();
    w.key("name");
    w.string("a");
    w.key("n");
    w.uint(18446744073709551615ULL);
    w.key("neg");
    w.sint(-5);
    w.key("list");
    w.begin_array();
    w.f32(1.5f);
    w.null();
    w.begin_object();
    w.key("ok");
    w.boolean(true);
    w.end_object();
    w.end_array();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("none");
    w.begin_object();
    w.end_object();
    w.key("f");
    w.boolean(false);
    w.end_object();
  };
  std::string compact;
  // Without a layout argument the writer produces the compact form.
  Writer c(compact);
  write(c);
  EXPECT_EQ(compact,
            R"({"name":"a","n":18446744073709551615,"neg":-5,"list":[1.5,null,{"ok":true}],)"
            R"("empty":[],"none":{},"f":false})");

  std::string pretty;
  Writer p(pretty, Layout::Pretty);
  write(p);
  EXPECT_EQ(pretty,
            "{\n"
            "  \"name\": \"a\",\n"
            "  \"n\": 18446744073709551615,\n"
            "  \"neg\": -5,\n"
            "  \"list\": [\n"
            "    1.5,\n"
            "    null,\n"
            "    {\n"
            "      \"ok\": true\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"f\": false\n"
            "}");
}

TEST(JsonWriter, TopLevelScalarsAndEmptyContainers) {
  struct Case {
    const char* name;
    void (*write)(Writer&);
    const char* expected;
  };
  // In the nested case the outer array breaks onto lines because it holds an element, while the
  // inner empty array stays on one line.
  const Case cases[] = {
      {"empty object", [](Writer& w) { w.begin_object(); w.end_object(); }, "{}"},
      {"empty array", [](Writer& w) { w.begin_array(); w.end_array(); }, "[]"},
      {"scalar", [](Writer& w) { w.uint(0); }, "0"},
      {"nested empty", [](Writer& w) { w.begin_array(); w.begin_array(); w.end_array(); w.end_array(); }, "[\n  []\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Writer w(out, Layout::Pretty);
    c.write(w);
    EXPECT_EQ(out, c.expected);
  }
}

std::string f32_text(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

TEST(JsonFloat, Forms) {
  struct Case {
    const char* name;
    float input;
    const char* expected;
  };
  // Plain notation is used while the decimal exponent of the first digit is from -6 to 12, so
  // 1e-6f is 0.000001 and 1e-7f is 1e-7; whole values gain ".0" and non-finite values become null.
  // 123456789.0f is stored as 123456792, and 12345679 are the fewest digits that read back to it,
  // giving 123456790.0.
  const Case cases[] = {
      {"whole", 62.0f, "62.0"},
      {"minus one", -1.0f, "-1.0"},
      {"zero", 0.0f, "0.0"},
      {"negative zero", -0.0f, "-0.0"},
      {"one tenth as float", 0.1f, "0.1"},
      {"fraction", 12.5f, "12.5"},
      {"half", 0.5f, "0.5"},
      {"one millionth stays plain", 1e-6f, "0.000001"},
      {"below one millionth", 1e-7f, "1e-7"},
      {"1.5e-7", 1.5e-7f, "1.5e-7"},
      {"ten to the twelfth stays plain", 1e12f, "1000000000000.0"},
      {"ten to the thirteenth", 1e13f, "1e+13"},
      {"2.5e13", 2.5e13f, "2.5e+13"},
      {"largest", FLT_MAX, "3.4028235e+38"},
      {"smallest normal", FLT_MIN, "1.1754944e-38"},
      {"smallest subnormal", std::numeric_limits<float>::denorm_min(), "1e-45"},
      {"rounded whole", 123456789.0f, "123456790.0"},
      {"2^24", 16777216.0f, "16777216.0"},
      {"just above one", 1.00000012f, "1.0000001"},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), "null"},
      {"infinity", std::numeric_limits<float>::infinity(), "null"},
      {"minus infinity", -std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f32_text(c.input), c.expected);
  }
}

// Significant digits of a number text: without sign, exponent, point, leading and
// trailing zeros; and the decimal exponent of the first of them.
struct TextDigits {
  std::string digits;
  int exponent = 0;
};
// For "-1.5e-7" the sign and exponent are stripped, ip is "1" and fp "5", giving digits "15" at
// exponent 0 - 7 = -7; for "0.000001" the six leading zeros move the exponent from 0 to -6 and
// leave the digits "1".
TextDigits text_digits(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  int exp10 = 0;
  const size_t epos = s.find('e');
  if (epos != std::string_view::npos) {
    // atoi accepts the explicit sign, so "+13" gives 13 and "-7" gives -7.
    exp10 = std::atoi(std::string(s.substr(epos + 1)).c_str());
    s = s.substr(0, epos);
  }
  const size_t dot = s.find('.');
  const std::string_view ip = s.substr(0, dot);
  const std::string_view fp = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  std::string all = std::string(ip) + std::string(fp);
  int first_exp = static_cast<int>(ip.size()) - 1;
  size_t lead = 0;
  while (lead < all.size() && all[lead] == '0') ++lead;
  first_exp -= static_cast<int>(lead);
  all.erase(0, lead);
  while (!all.empty() && all.back() == '0') all.pop_back();
  return {all, first_exp + exp10};
}

// Checks one finite float's wire text: exact layout rules, round trip, and that no
// nearest-rounded shorter digit string would have read back (printf as the oracle).
// Gives what is wrong, or nothing.
std::string f32_fault(float v, bool with_oracle) {
  const std::string s = f32_text(v);
  char* end = nullptr;
  const float back = std::strtof(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return "not a whole number: " + s;
  // Comparing bits rather than values tells -0.0 from 0.0.
  if (std::bit_cast<uint32_t>(back) != std::bit_cast<uint32_t>(v)) return "reads back differently: " + s;
  if ((s[0] == '-') != std::signbit(v)) return "sign: " + s;
  // Zero is settled here because text_digits of "0.0" has no significant digits to inspect.
  if (v == 0) return s == (std::signbit(v) ? "-0.0" : "0.0") ? "" : "zero: " + s;

  const TextDigits d = text_digits(s);
  const size_t n = d.digits.size();
  // Nine significant digits are enough to round-trip any float, so more than nine, or none at all,
  // is a fault.
  if (n < 1 || n > 9) return "digit count: " + s;
  const bool exp_form = s.find('e') != std::string::npos;
  // Exponent form must be used exactly when the first digit's exponent lies outside -6 to 12.
  if (exp_form != (d.exponent < -6 || d.exponent > 12)) return "notation for exponent: " + s;
  const std::string_view mag = std::string_view(s).substr(s[0] == '-' ? 1 : 0);
  if (exp_form) {
    // d1[.d2...dn]e(+|-)X: no trailing zeros in the mantissa, no leading zeros in X.
    const size_t epos = mag.find('e');
    const std::string_view mant = mag.substr(0, epos);
    const std::string_view ex = mag.substr(epos + 1);
    // The mantissa is one nonzero digit, alone or followed by a point and at least one digit with
    // no trailing 0; the exponent has a sign and a first digit other than 0, so 1.5e-7 passes and
    // 1.50e-07 fails.
    const bool ok = mant[0] >= '1' && mant[0] <= '9' &&
                    (mant.size() == 1 || (mant[1] == '.' && mant.size() > 2 && mant.back() != '0')) &&
                    (ex[0] == '+' || ex[0] == '-') && ex.size() > 1 && ex[1] != '0';
    if (!ok) return "exponent layout: " + s;
  } else {
    const size_t dot = mag.find('.');
    if (dot == std::string_view::npos || dot + 1 == mag.size()) return "no fraction: " + s;
    // A zero before the point is allowed only as the whole integer part, as in 0.5.
    if (dot != 1 && mag[0] == '0') return "leading zero: " + s;
    const std::string_view frac = mag.substr(dot + 1);
    // A fraction of exactly "0" marks a whole value such as 62.0; any other fraction must not end
    // in 0.
    if (frac != "0" && frac.back() == '0') return "trailing zero: " + s;
  }

  if (with_oracle) {
    // p_min is the fewest significant digits, counting up from 1, whose printf rounding reads back
    // to v; if none of 1 to 8 works it stays 9, and the writer may not use more digits than that.
    int p_min = 1;
    for (; p_min < 9; ++p_min) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.*e", p_min - 1, static_cast<double>(v));
      if (std::strtof(buf, nullptr) == v) break;
    }
    if (n > static_cast<size_t>(p_min)) return "not shortest: " + s;
  }
  return "";
}

std::string bits_of(float v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", std::bit_cast<uint32_t>(v));
  return buf;
}

TEST(JsonFloat, RoundTripAtEveryExponentBoundary) {
  std::vector<float> values;
  // Exponent fields 0 to 254 cover zero, the subnormals and every normal binade, leaving out 255
  // (infinities and NaN); each exponent is paired with the lowest three, the middle and the
  // highest two mantissas.
  for (uint32_t exp = 0; exp < 255; ++exp) {
    for (uint32_t mant : {0u, 1u, 2u, 0x400000u, 0x7FFFFEu, 0x7FFFFFu}) {
      values.push_back(std::bit_cast<float>((exp << 23) | mant));
    }
  }
  // Around each power of ten from 1e-45 to 1e38, the test tries the power, a value just below it
  // and five times it, each with three neighbouring floats on either side.
  for (int k = -45; k <= 38; ++k) {
    const std::string text = "1e" + std::to_string(k);
    float f = std::strtof(text.c_str(), nullptr);
    for (float base : {f, 9.999999f * f / 10.0f, 5.0f * f}) {
      float up = base, down = base;
      values.push_back(base);
      for (int i = 0; i < 3; ++i) {
        up = std::nextafter(up, INFINITY);
        // nextafter toward 0 steps down in magnitude; once down reaches zero it stays there.
        down = std::nextafter(down, 0.0f);
        values.push_back(up);
        values.push_back(down);
      }
    }
  }
  for (float v : values) {
    // Products such as 5.0f * 1e38f overflow to infinity and are skipped.
    if (!std::isfinite(v)) continue;
    ASSERT_EQ(f32_fault(v, true), "") << bits_of(v);
    // Every value is checked negated as well, so sign handling is covered for each case.
    ASSERT_EQ(f32_fault(-v, true), "") << bits_of(-v);
  }
}

TEST(JsonFloat, RoundTripRandomBitPatterns) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 2'000'000; ++i) {
    // Any 32-bit pattern is a float; those with an all-ones exponent are infinities or NaN and
    // must print as null.
    const float v = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (!std::isfinite(v)) {
      ASSERT_EQ(f32_text(v), "null");
      continue;
    }
    // The costlier printf oracle runs only on every sixteenth value.
    ASSERT_EQ(f32_fault(v, i % 16 == 0), "") << bits_of(v);
  }
}

TEST(JsonFloat, DoubleRoundTripsAndUsesItsWiderPlainRange) {
  struct Case {
    const char* name;
    double input;
    const char* expected;
  };
  // Doubles stay plain while the first digit's exponent is from -5 to 15, so 1e15 and 1e-5 are
  // plain while 1e16 and 1e-6 take exponent form.
  const Case cases[] = {
      {"tenth", 0.1, "0.1"},
      {"whole", 8080.0, "8080.0"},
      {"1e15 plain", 1e15, "1000000000000000.0"},
      {"1e16", 1e16, "1e+16"},
      {"1e-5 plain", 1e-5, "0.00001"},
      {"1e-6", 1e-6, "1e-6"},
      {"largest", DBL_MAX, "1.7976931348623157e+308"},
      {"subnormal", 5e-324, "5e-324"},
      {"NaN", std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_f64(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
  std::mt19937_64 rng(99);
  for (int i = 0; i < 100'000; ++i) {
    const double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    std::string wire, plain;
    append_f64(wire, v);
    // append_plain must also round-trip every finite double and never use an exponent.
    append_plain(plain, v);
    ASSERT_EQ(std::bit_cast<uint64_t>(std::strtod(wire.c_str(), nullptr)), std::bit_cast<uint64_t>(v)) << wire;
    ASSERT_EQ(std::bit_cast<uint64_t>(std::strtod(plain.c_str(), nullptr)), std::bit_cast<uint64_t>(v)) << plain;
    ASSERT_EQ(plain.find('e'), std::string::npos);
  }
}

TEST(FloatFormat, PlainAndDigits) {
  struct Case {
    const char* name;
    double input;
    const char* expected;
  };
  // append_plain writes positional notation even for 1e20, keeps the sign of zero and writes
  // infinity as inf.
  const Case cases[] = {
      {"whole", 8080.0, "8080.0"},
      {"fraction", 1.5, "1.5"},
      {"small", 1e-7, "0.0000001"},
      {"large", 1e20, "100000000000000000000.0"},
      {"negative zero", -0.0, "-0.0"},
      {"infinity", INFINITY, "inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_plain(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
  std::string out;
  // The float 1e-7f prints as 0.0000001, its shortest float digits, not the longer digits of the
  // same value read as a double.
  append_plain(out, 1e-7f);
  EXPECT_EQ(out, "0.0000001");

  // shortest_digits gives the digits as a pointer and count, the exponent of the first digit
  // (0.00125 is 1.25e-3) and the sign apart.
  const FloatDigits d = shortest_digits(-0.00125f);
  EXPECT_EQ(std::string(d.digits, d.count), "125");
  EXPECT_EQ(d.exponent, -3);
  EXPECT_TRUE(d.negative);
}

}  // namespace
}  // namespace velloc::json
