/*
 * Tests the JSON reader through parse(), which yields a Value tree or an error with a line and
 * column, and through the lower-level Reader used by read_document and by typed decoding. Each
 * document's outcome is compared as one string: show() renders what was kept, and a failure gives
 * the error's plain text. Other tests cover find() on repeated keys, errors kept apart from their
 * position, the descriptions built from an Unexpected value, and strings borrowed from the input
 * unless escapes force a decoded copy.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/float_format.h"
#include "common/text.h"

namespace velloc::json {
namespace {

// A compact rendering that shows what the reader kept: number kinds, exact number texts and
// decoded strings (debug-quoted), every member in order.
std::string show(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return *v.as_bool() ? "true" : "false";
    case Value::Type::Number: {
      const Number& n = *v.as_number();
      switch (n.kind) {
        // Numbers keep their kind and the exact text they were read from: "8080.0" shows as
        // f8080.0<8080.0>, and "18446744073709551616" becomes a float because it exceeds the u64
        // range.
        case Number::Kind::U64: return "u" + std::to_string(n.u64) + "<" + n.text + ">";
        case Number::Kind::I64: return "i" + std::to_string(n.i64) + "<" + n.text + ">";
        case Number::Kind::F64: {
          std::string out = "f";
          append_shortest(out, n.f64);
          return out + "<" + n.text + ">";
        }
      }
      return {};
    }
    case Value::Type::String: return text::debug_quote(*v.as_string());
    case Value::Type::Array: {
      std::string out = "[";
      // out.size() > 1 means something already follows the opening bracket, so a comma goes only
      // between elements.
      for (const Value& e : *v.as_array()) out += (out.size() > 1 ? "," : "") + show(e);
      return out + "]";
    }
    case Value::Type::Object: {
      std::string out = "{";
      for (const Member& m : *v.as_object()) {
        out += (out.size() > 1 ? "," : "") + text::debug_quote(m.key) + ":" + show(m.value);
      }
      return out + "}";
    }
  }
  return {};
}

// nested_arrays(3) gives "[[[]]]"; the cases use it to probe the nesting limit, where 127 levels
// parse and 128 fail.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReaderTest, Documents) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;  // show() of the value, or the error text
  } cases[] = {
      {"null", "null", "null"},
      {"whitespace around", " \t\r\ntrue \n", "true"},
      {"false", "false", "false"},
      {"zero", "0", "u0<0>"},
      {"u64 max", "18446744073709551615", "u18446744073709551615<18446744073709551615>"},
      {"beyond u64 is float", "18446744073709551616", "f1.8446744073709552e+19<18446744073709551616>"},
      {"i64 min", "-9223372036854775808", "i-9223372036854775808<-9223372036854775808>"},
      {"below i64 is float", "-9223372036854775809", "f-9.223372036854776e+18<-9223372036854775809>"},
      {"minus zero is float", "-0", "f-0.0<-0>"},
      {"fraction", "8080.0", "f8080.0<8080.0>"},
      {"exponent", "1E+2", "f100.0<1E+2>"},
      {"negative exponent", "-25e-1", "f-2.5<-25e-1>"},
      {"underflow is zero", "1e-400", "f0.0<1e-400>"},
      {"huge exponent of zero", "0e99999999999", "f0.0<0e99999999999>"},
      {"string escapes", R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")",
       "\"a\\\"\\\\/\\u{8}\\u{c}\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\""},
      {"escaped nul", R"("\u0000")", "\"\\0\""},
      {"raw non-ascii and DEL", "\"\xc3\xa9\x7f\"", "\"\xc3\xa9\\u{7f}\""},
      {"empty containers", "[[],{}]", "[[],{}]"},
      {"members in document order, repeats kept", R"({"b":1,"a":[true,null],"b":"x"})",
       "{\"b\":u1<1>,\"a\":[true,null],\"b\":\"x\"}"},
      {"nesting at the limit", nested_arrays(127), nested_arrays(127)},

      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", "   ", "EOF while parsing a value at line 1 column 3"},
      {"line feed counts a line", "\n", "EOF while parsing a value at line 2 column 0"},
      {"open list", "[", "EOF while parsing a list at line 1 column 1"},
      {"list without end", "[1", "EOF while parsing a list at line 1 column 2"},
      {"list ends after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"list without comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"list trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"list leading comma", "[,1]", "expected value at line 1 column 2"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"object ends after key", R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"object without colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"object without comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"object trailing comma", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"object ends after comma", R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"single-quoted key", "{'a':2}", "key must be a string at line 1 column 2"},
      {"open string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed in string", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"invalid escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"short hex escape at end", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"bad hex digit", R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"lone trailing surrogate", R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate then text", R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then other escape", R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"leading surrogate then non-surrogate", R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"leading surrogate at end", R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {"short literal", "nul", "EOF while parsing a value at line 1 column 3"},
      {"misspelt literal", "nulx", "expected ident at line 1 column 4"},
      {"capitalised literal", "True", "expected value at line 1 column 1"},
      {"not a value", "x", "expected value at line 1 column 1"},
      {"comment", "// c\n1", "expected value at line 1 column 1"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"no fraction digits at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"no fraction digits", "1.a", "invalid number at line 1 column 3"},
      {"no exponent digits at end", "1e", "EOF while parsing a value at line 1 column 2"},
      {"no exponent digits", "1e+a", "invalid number at line 1 column 4"},
      {"out of range", "1e400", "number out of range at line 1 column 5"},
      {"out of range by digits", "[" + std::string(400, '9') + "]", "number out of range at line 1 column 401"},
      {"trailing value", "1 2", "trailing characters at line 1 column 3"},
      {"trailing after object", "{} x", "trailing characters at line 1 column 4"},
      {"ill-formed utf-8 in string", "\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"truncated utf-8 in string", "\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"encoded surrogate in string", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"overlong form in key", "{\"\xc0\xaf\":1}", "invalid unicode code point at line 1 column 3"},
      {"ill-formed utf-8 outside strings", "\xff", "expected value at line 1 column 1"},
      {"nesting over the limit", nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
      {"object nesting over the limit", std::string(127, '[') + "{}" + std::string(127, ']'),
       "recursion limit exceeded at line 1 column 128"},
      {"later line", "{\n  \"a\": x\n}", "expected value at line 2 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Value> r = parse(c.input);
    // On failure the error's plain text is compared, which for the reader already ends with the
    // line and column.
    EXPECT_EQ(r.ok() ? show(*r) : r.error().plain(), c.expected);
  }
}

TEST(JsonReaderTest, FindTakesTheLastOccurrence) {
  // Key "id" appears twice; the object keeps both members, and find() must return the later one.
  const Result<Value> r = parse(R"({"data":[1],"id":"a","id":"b"})");
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->find("id"), nullptr);
  EXPECT_EQ(*r->find("id")->as_string(), "b");
  ASSERT_NE(r->find("data"), nullptr);
  EXPECT_EQ(r->find("data")->as_array()->size(), 1u);
  EXPECT_EQ(r->find("missing"), nullptr);
  EXPECT_EQ(r->find("data")->find("id"), nullptr);  // not an object
}

TEST(JsonReaderTest, ErrorKeepsItsPositionApart) {
  Reader reader("[\n1,\n ]");
  Value v;
  ASSERT_FALSE(read_document(reader, v));
  EXPECT_EQ(reader.error().message, "trailing comma");
  EXPECT_EQ(reader.error().line, 3u);
  EXPECT_EQ(reader.error().column, 2u);

  Reader plain("1");
  // fail_unpositioned records a message without a position and returns false; text() then is the
  // message alone, with no " at line" suffix.
  EXPECT_FALSE(plain.fail_unpositioned("missing field `x`"));
  EXPECT_FALSE(plain.error().positioned());
  EXPECT_EQ(plain.error().text(), "missing field `x`");
}

TEST(JsonReaderTest, DescribesRefusedValues) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"null", "null", "invalid type: null, expected a string"},
      {"boolean", "false", "invalid type: boolean `false`, expected a string"},
      {"unsigned", "5", "invalid type: integer `5`, expected a string"},
      {"signed", "-5", "invalid type: integer `-5`, expected a string"},
      {"float", "8080.0", "invalid type: floating point `8080.0`, expected a string"},
      {"small float", "1.5e-7", "invalid type: floating point `1.5e-7`, expected a string"},
      {"string in debug form", R"("a\"\u0301\n")", "invalid type: string \"a\\\"\\u{301}\\n\", expected a string"},
      {"sequence", "[1,{}]", "invalid type: sequence, expected a string"},
      {"map", R"({"a":[]})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(c.input);
    Unexpected u;
    // read_unexpected reads one whole value of any type and records a summary of it; finish() then
    // confirms that nothing but whitespace follows.
    ASSERT_TRUE(reader.read_unexpected(u));
    EXPECT_TRUE(reader.finish());
    EXPECT_EQ(invalid_type(u, "a string"), c.expected);
  }
  Unexpected big;
  // An Unexpected can be filled by hand, here as an unsigned 65536 that does not fit the u16 named
  // in the message.
  big.kind = Unexpected::Kind::Unsigned;
  big.u = 65536;
  EXPECT_EQ(invalid_value(big, "u16"), "invalid value: integer `65536`, expected u16");
}

TEST(JsonReaderTest, BorrowedStringsOnlyWithoutEscapes) {
  const std::string text = R"("plain" "esc\taped")";
  Reader reader(text);
  std::string scratch;
  std::string_view s;
  // Without escapes the view points into the input just after the opening quote; with an escape
  // the decoded text is written to scratch and the view points there instead.
  ASSERT_TRUE(reader.read_string(s, scratch));
  EXPECT_EQ(s, "plain");
  EXPECT_EQ(s.data(), text.data() + 1);
  // peek_token reports the opening quote of the second string, past the separating space.
  ASSERT_EQ(reader.peek_token(), '"');
  ASSERT_TRUE(reader.read_string(s, scratch));
  EXPECT_EQ(s, "esc\taped");
  EXPECT_EQ(s.data(), scratch.data());
}

}  // namespace
}  // namespace velloc::json
