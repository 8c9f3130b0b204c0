/*
 * Turns JSON text into values, skips values and describes refused values for typed readers' error
 * texts. Each whole-value reader looks at the first non-whitespace byte to pick a primitive:
 * read_literal, scan_string through read_string or skip_string, read_number, or enter_container
 * followed by a loop over next_element or next_member that recurses. Every primitive moves the
 * shared cursor `pos_` forward and returns false after a failure, with `error_` filled in by
 * fail_at. The error's line and column come from a rescan of the text up to the failing index.
 * Nesting depth is counted in `depth_`, so each enter_container needs a matching leave_container.
 */
#include "common/json_reader.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/float_format.h"
#include "common/text.h"

namespace velloc::json {

namespace {

// The fixed error messages; fail_at copies one into the ReadError each time it reports a failure.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Bytes that a string may hold as they are: printable ASCII but the quote and the backslash.
// Non-ASCII bytes are checked as UTF-8 apart.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  // Only 0x20..0x7F can be plain, and 0x7F (DEL) is included. Control bytes and bytes at or above
  // 0x80 stay false and go to the slower checks in scan_string.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Only these four bytes count, so a form feed, a vertical tab or the -1 that peek returns at the
// end stops the skipping.
bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, and read_hex4 turns that into "invalid escape".
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Skips whole 8-byte words of plain string bytes from `i`, and returns where the first word
// holding a quote, a backslash, a control or a non-ASCII byte starts. Request bodies carried
// as strings are long, and this keeps them at a few bytes per cycle.
size_t skip_plain_words(std::string_view s, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Nonzero exactly when some byte of v is zero. Only the zero/nonzero answer is used, never which
  // byte caused it.
  const auto has_zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Works only on whole words and never reads past the text. The last 0..7 bytes, and the exact
  // stop inside a flagged word, are left to the byte loop in scan_string.
  while (s.size() - i >= 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // The terms flag, in order: a high bit, a byte below 0x20, a quote (XOR makes it zero), a
    // backslash. For `abcdefg"` the whole word is flagged and i stays on it; the byte loop then
    // moves 7 bytes to the quote.
    const uint64_t special = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) |
                             has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'));
    if (special != 0) break;
    i += 8;
  }
  return i;
}

// Length of the well-formed UTF-8 sequence at s[i] (a byte >= 0x80), or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The lead byte gives the sequence length and the allowed range of the second byte, which
  // excludes overlong forms, surrogates and code points above U+10FFFF.
  const text::Utf8Lead lead = text::utf8_lead(b(i));
  const size_t len = lead.length;
  // A length of 0 means a byte that cannot start a sequence; too few bytes left means a sequence
  // cut off by the end of the text. Both give 0.
  if (len == 0 || s.size() - i < len) return 0;
  if (b(i + 1) < lead.second_lo || b(i + 1) > lead.second_hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

// Whether a number that from_chars found out of range is too large (rather than too small).
// The decimal exponent of its leading digit decides; the text is a valid JSON number.
bool overflows(std::string_view t) {
  // `magnitude` is the decimal exponent of the leading digit plus one. "123" gives 3, and "0.001"
  // gives -2 because it counts the zeros after the point.
  size_t i = t[0] == '-' ? 1 : 0;
  long magnitude = 0;
  if (t[i] != '0') {
    while (i < t.size() && is_digit(t[i])) ++magnitude, ++i;
  } else {
    ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (magnitude == 0) {
      while (i < t.size() && t[i] == '0') --magnitude, ++i;
    }
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // The text is a valid number, so each byte here is a digit. The exponent stops growing at
      // one million, which keeps `long` from overflowing on very long exponents.
      if (exponent < 1'000'000) exponent = exponent * 10 + (t[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "1e400" gives 1 + 400 > 0, too large. "1e-400" gives 1 - 400, too small. The limits of double
  // lie far on each side of zero, so the sign alone decides.
  return magnitude + exponent > 0;
}

}  // namespace

std::string ReadError::text() const {
  // A line of 0 marks an unpositioned error, which fail_unpositioned produces.
  if (!positioned()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* object = as_object();
  if (object == nullptr) return nullptr;
  // Scans from the back, so with a repeated key the member written last wins. The search is linear
  // in the member count.
  for (auto it = object->rbegin(); it != object->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// The number's text is dropped; only its kind and value are carried over.
Unexpected Unexpected::from(const Number& n) {
  Unexpected u;
  switch (n.kind) {
    case Number::Kind::U64: u.kind = Kind::Unsigned; u.u = n.u64; break;
    case Number::Kind::I64: u.kind = Kind::Signed; u.i = n.i64; break;
    case Number::Kind::F64: u.kind = Kind::Float; u.f = n.f64; break;
  }
  return u;
}

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return b ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: {
      std::string out = "floating point `";
      // The shortest form keeps a fraction for whole values, so "8.08e3", read as F64 8080, is
      // described as "floating point `8080.0`".
      append_shortest(out, f);
      out += '`';
      return out;
    }
    case Kind::String: return "string " + text::debug_quote(s);
    case Kind::Sequence: return "sequence";
    case Kind::Map: return "map";
  }
  return {};
}

std::string invalid_type(const Unexpected& unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected.describe(), expected);
}

std::string invalid_value(const Unexpected& unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected.describe(), expected);
}

// ---- errors

bool Reader::fail_at(std::string_view message, size_t index) {
  size_t line = 1, start_of_line = 0;
  for (size_t k = 0; k < index; ++k) {
    if (text_[k] == '\n') ++line, start_of_line = k + 1;
  }
  error_ = ReadError{std::string(message), line, index - start_of_line};
  return false;
}

bool Reader::fail_here(std::string message) {
  // Reuses the position of the last byte consumed, then swaps in the caller's own message.
  fail_consumed({});
  error_.message = std::move(message);
  return false;
}

bool Reader::fail_unpositioned(std::string message) {
  error_ = ReadError{std::move(message), 0, 0};
  return false;
}

// ---- tokens

int Reader::peek_token() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return peek();
}

bool Reader::finish() {
  // Any non-whitespace byte after the document's value fails, with the column counting that byte.
  if (peek_token() != -1) return fail_peek(kTrailingCharacters);
  return true;
}

bool Reader::read_hex4(uint16_t& out) {
  if (text_.size() - pos_ < 4) {
    // Moving to the end positions the error at the end of the text instead of at the escape.
    pos_ = text_.size();
    return fail_consumed(kEofString);
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    // The cursor moves past each digit before it is checked, so a bad digit is counted in the
    // error column.
    const int v = hex_value(static_cast<unsigned char>(text_[pos_++]));
    if (v < 0) return fail_consumed(kInvalidEscape);
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = static_cast<uint16_t>(n);
  return true;
}

// After the backslash. Surrogates must come as a leading-trailing pair of \u escapes.
bool Reader::read_escape(std::string* out) {
  if (pos_ == text_.size()) return fail_consumed(kEofString);
  const char c = text_[pos_++];
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      uint16_t n1 = 0;
      if (!read_hex4(n1)) return false;
      // A code unit in DC00..DFFF cannot open an escape and fails here.
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_consumed(kLoneLeadingSurrogate);
      if (n1 < 0xD800 || n1 > 0xDBFF) {
        if (out) text::append_utf8(*out, n1);
        return true;
      }
      for (const char expected : {'\\', 'u'}) {
        if (pos_ == text_.size()) return fail_consumed(kEofString);
        if (text_[pos_++] != expected) return fail_consumed(kUnexpectedEndOfHexEscape);
      }
      uint16_t n2 = 0;
      if (!read_hex4(n2)) return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_consumed(kLoneLeadingSurrogate);
      if (out) text::append_utf8(*out, 0x10000 + ((char32_t{n1} - 0xD800) << 10) + (n2 - 0xDC00));
      return true;
    }
    default:
      return fail_consumed(kInvalidEscape);
  }
  // `out` is null when the string is only checked, so nothing is written then.
  if (out) *out += plain;
  return true;
}

template <bool kKeep>
bool Reader::scan_string(std::string* out) {
  // `start` marks the first byte not yet copied. When keeping, each unescaped run goes into `out`
  // with one append, at the next escape or at the closing quote.
  ++pos_;  // the opening quote
  const size_t n = text_.size();
  size_t start = pos_;
  for (;;) {
    pos_ = skip_plain_words(text_, pos_);
    while (pos_ < n && kPlainStringByte[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    if (pos_ == n) return fail_consumed(kEofString);
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if constexpr (kKeep) out->append(text_.data() + start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if constexpr (kKeep) out->append(text_.data() + start, pos_ - start);
      ++pos_;
      // Only ever set here; read_string with a scratch buffer clears it before scanning.
      saw_escape_ = true;
      if (!read_escape(kKeep ? out : nullptr)) return false;
      start = pos_;
      continue;
    }
    if (c < 0x20) {
      // The control byte is consumed first, so the error column counts it.
      ++pos_;
      return fail_consumed(kControlCharacter);
    }
    // A valid multi-byte sequence stays in the current run and is copied as it is; a bad one
    // fails, counting its first byte.
    const size_t len = utf8_sequence(text_, pos_);
    if (len == 0) {
      ++pos_;
      return fail_consumed(kInvalidUnicode);
    }
    pos_ += len;
  }
}

bool Reader::read_string(std::string& out) { return scan_string<true>(&out); }

bool Reader::read_string(std::string_view& out, std::string& scratch) {
  const size_t quote = pos_;
  saw_escape_ = false;
  if (!scan_string<false>(nullptr)) return false;
  if (!saw_escape_) {
    // `pos_` is past the closing quote, so for `"ab"` at quote 0, pos_ is 4 and the slice is
    // substr(1, 2), "ab".
    out = text_.substr(quote + 1, pos_ - quote - 2);
    return true;
  }
  // Checked once already; the second pass only decodes.
  pos_ = quote;
  scratch.clear();
  if (!scan_string<true>(&scratch)) return false;
  // `out` now points into `scratch` and stays valid only while `scratch` is left unchanged.
  out = scratch;
  return true;
}

bool Reader::skip_string() { return scan_string<false>(nullptr); }

bool Reader::read_literal(bool& value) {
  std::string_view rest;
  // Callers have already picked this reader from 'n', 't' or 'f', so the default case stands for
  // 'f'. null gives false.
  switch (text_[pos_]) {
    case 'n': rest = "ull"; value = false; break;
    case 't': rest = "rue"; value = true; break;
    default: rest = "alse"; value = false; break;
  }
  ++pos_;
  for (const char expected : rest) {
    // Bytes are compared one at a time. "nul" at the end of the text fails with the EOF message,
    // and "nulx" fails with "expected ident".
    if (pos_ == text_.size()) return fail_consumed(kEofValue);
    if (text_[pos_++] != expected) return fail_consumed(kExpectedIdent);
  }
  return true;
}

bool Reader::read_number(Number& out) {
  const size_t start = pos_;
  const size_t n = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == n) return fail_consumed(kEofValue);
  const char first = text_[pos_++];
  uint64_t significand = 0;
  bool beyond_u64 = false;
  bool fractional = false;
  if (first == '0') {
    // A zero followed by a digit ("01") fails, with the column counting the second digit.
    if (is_digit(peek())) return fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (is_digit(peek())) {
      const auto digit = static_cast<uint64_t>(text_[pos_++] - '0');
      // This test catches the step that would pass 2^64 - 1. After 1844674407370955161, the digit
      // 5 still fits because (max - 5) / 10 equals that value. The digit 6 does not, so the number
      // is marked beyond 64 bits and goes the floating-point way.
      if (beyond_u64 || significand > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        beyond_u64 = true;
      } else {
        significand = significand * 10 + digit;
      }
    }
  } else {
    return fail_consumed(kInvalidNumber);
  }
  if (peek() == '.') {
    ++pos_;
    fractional = true;
    // "1." at the end of the text gives the EOF message; "1.x" gives "invalid number".
    if (!is_digit(peek())) return fail_peek(pos_ == n ? kEofValue : kInvalidNumber);
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    // An exponent alone also makes the number floating point, so "1e2" is F64 100.
    fractional = true;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ == n) return fail_consumed(kEofValue);
    if (!is_digit(static_cast<unsigned char>(text_[pos_++]))) return fail_consumed(kInvalidNumber);
    while (is_digit(peek())) ++pos_;
  }

  // Only integers with no fraction and no exponent that fit in 64 bits take the integer kinds.
  if (!fractional && !beyond_u64) {
    constexpr uint64_t kMinI64Magnitude = uint64_t{1} << 63;
    if (!negative) {
      out.kind = Number::Kind::U64;
      out.u64 = significand;
      return true;
    }
    // Zero magnitude ("-0") and magnitudes above 2^63 fall through to the double conversion.
    if (significand != 0 && significand <= kMinI64Magnitude) {
      out.kind = Number::Kind::I64;
      out.i64 = static_cast<int64_t>(0 - significand);  // modular, exact for -2^63
      return true;
    }
    // "-0" and negative integers below -2^63 are read as floating point.
  }
  const std::string_view t = text_.substr(start, pos_ - start);
  double value = 0;
  // The whole text, minus sign included, is converted, which gives a correctly rounded double.
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (overflows(t)) return fail_consumed(kNumberOutOfRange);
    // A value too small to represent becomes a zero with the text's sign.
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != t.data() + t.size()) {
    return fail_consumed(kInvalidNumber);  // cannot happen: the grammar was checked above
  }
  out.kind = Number::Kind::F64;
  out.f64 = value;
  return true;
}

// ---- containers

bool Reader::enter_container() {
  // Whitespace is skipped so that `pos_` lands on the bracket. The depth is checked before it
  // grows: with 127 containers open, the next one fails, positioned at its bracket.
  peek_token();
  if (depth_ >= kMaxDepth) return fail_peek(kRecursionLimit);
  ++depth_;
  ++pos_;
  return true;
}

// `first` belongs to the caller's loop and lets the first element go without a comma. An Item
// leaves `pos_` on the element's first byte, so "[,1]" fails in the element's reader with
// "expected value".
Reader::Step Reader::next_element(bool& first) {
  int c = peek_token();
  if (c == ']') {
    ++pos_;
    return Step::End;
  }
  if (c == -1) {
    fail_peek(kEofList);
    return Step::Fail;
  }
  if (first) {
    first = false;
    return Step::Item;
  }
  if (c != ',') {
    fail_peek(kExpectedListCommaOrEnd);
    return Step::Fail;
  }
  ++pos_;
  c = peek_token();
  // A comma followed by ']' is refused instead of ending the list.
  if (c == ']') {
    fail_peek(kTrailingComma);
    return Step::Fail;
  }
  if (c == -1) {
    fail_peek(kEofValue);
    return Step::Fail;
  }
  return Step::Item;
}

// Same steps as next_element, but every member must also start with a quote. The key is left
// unread for the caller, which reads it and then calls read_colon.
Reader::Step Reader::next_member(bool& first) {
  int c = peek_token();
  if (c == '}') {
    ++pos_;
    return Step::End;
  }
  if (c == -1) {
    fail_peek(kEofObject);
    return Step::Fail;
  }
  if (first) {
    first = false;
  } else if (c != ',') {
    fail_peek(kExpectedObjectCommaOrEnd);
    return Step::Fail;
  } else {
    ++pos_;
    c = peek_token();
    if (c == '}') {
      fail_peek(kTrailingComma);
      return Step::Fail;
    }
    if (c == -1) {
      fail_peek(kEofValue);
      return Step::Fail;
    }
  }
  if (c != '"') {
    fail_peek(kKeyMustBeString);
    return Step::Fail;
  }
  return Step::Item;
}

bool Reader::read_colon() {
  const int c = peek_token();
  if (c == ':') {
    ++pos_;
    return true;
  }
  // The end of the text is reported as EOF inside an object, not as a missing colon.
  return fail_peek(c == -1 ? kEofObject : kExpectedColon);
}

// ---- whole values

bool Reader::skip_value() {
  // Checks the same grammar as read_value and keeps nothing. Strings are not decoded, but numbers
  // are still converted, so an overflowing number fails even when it is skipped. Recursion is
  // limited by enter_container's depth check.
  const int c = peek_token();
  switch (c) {
    case -1: return fail_peek(kEofValue);
    case 'n': case 't': case 'f': {
      bool b;
      return read_literal(b);
    }
    case '"': return skip_string();
    case '[': {
      if (!enter_container()) return false;
      bool first = true;
      for (;;) {
        switch (next_element(first)) {
          case Step::Fail: return false;
          case Step::End: leave_container(); return true;
          case Step::Item:
            // An Item has no break; it leaves the switch and the loop asks for the next element.
            if (!skip_value()) return false;
        }
      }
    }
    case '{': {
      if (!enter_container()) return false;
      bool first = true;
      for (;;) {
        switch (next_member(first)) {
          case Step::Fail: return false;
          case Step::End: leave_container(); return true;
          case Step::Item:
            if (!skip_string() || !read_colon() || !skip_value()) return false;
        }
      }
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        return read_number(n);
      }
      return fail_peek(kExpectedValue);
  }
}

bool Reader::read_value(Value& out) {
  const int c = peek_token();
  switch (c) {
    case -1: return fail_peek(kEofValue);
    case 'n': case 't': case 'f': {
      bool b;
      if (!read_literal(b)) return false;
      // For 'n' the default Value, which is null, is stored; the literal's boolean is used only
      // for 't' and 'f'.
      out = c == 'n' ? Value() : Value(b);
      return true;
    }
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      if (!enter_container()) return false;
      Array array;
      bool first = true;
      for (;;) {
        switch (next_element(first)) {
          case Step::Fail: return false;
          case Step::End:
            leave_container();
            out = Value(std::move(array));
            return true;
          case Step::Item:
            // The element slot is created before it is read, so a failure leaves a partly built
            // array that is then dropped.
            if (!read_value(array.emplace_back())) return false;
        }
      }
    }
    case '{': {
      if (!enter_container()) return false;
      Object object;
      bool first = true;
      for (;;) {
        switch (next_member(first)) {
          case Step::Fail: return false;
          case Step::End:
            leave_container();
            out = Value(std::move(object));
            return true;
          case Step::Item: {
            // Repeated keys are all kept in document order; Value::find picks the last one.
            Member& m = object.emplace_back();
            if (!read_string(m.key) || !read_colon() || !read_value(m.value)) return false;
          }
        }
      }
    }
    default:
      if (c == '-' || is_digit(c)) {
        const size_t start = pos_;
        Number n;
        if (!read_number(n)) return false;
        // Only this path records the number's exact text; read_number leaves `text` alone.
        n.text.assign(text_.substr(start, pos_ - start));
        out = Value(std::move(n));
        return true;
      }
      return fail_peek(kExpectedValue);
  }
}

bool Reader::read_unexpected(Unexpected& out) {
  const int c = peek_token();
  switch (c) {
    case 'n': case 't': case 'f': {
      bool b = false;
      if (!read_literal(b)) return false;
      out.kind = c == 'n' ? Unexpected::Kind::Null : Unexpected::Kind::Bool;
      out.b = b;
      return true;
    }
    case '"':
      out.kind = Unexpected::Kind::String;
      out.s.clear();
      return read_string(out.s);
    case '[':
    case '{':
      out.kind = c == '[' ? Unexpected::Kind::Sequence : Unexpected::Kind::Map;
      // Containers are checked in full and then discarded; only their kind is described.
      return skip_value();
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(n)) return false;
        out = Unexpected::from(n);
        return true;
      }
      // Here the byte is -1 or starts no value, so skip_value fails with the EOF or "expected
      // value" error.
      return skip_value();  // the end of the text or a byte that starts no value
  }
}

// The && makes finish run only after a value was read.
bool read_document(Reader& reader, Value& out) { return reader.read_value(out) && reader.finish(); }

Result<Value> parse(std::string_view text) {
  Reader reader(text);
  Value value;
  // The reader's error becomes an Error whose text includes the position when there is one.
  if (!read_document(reader, value)) return reader.error().to_error();
  return value;
}

}  // namespace velloc::json
