// Strict RFC 8259 JSON reader: a generic document `Value`, and the byte-level primitives
// (strings, numbers, containers, positioned errors) on which typed readers such as the
// coordinator message reader are built without an intermediate tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace velloc::json {

// Arrays and objects nest at most this deep, the document's own container being level 1.
inline constexpr int kMaxDepth = 127;

// A read failure: the message and, for positioned errors, the line (from 1) and the column
// (bytes into the line; 0 right after a line feed) where reading stopped.
struct ReadError {
  std::string message;
  size_t line = 0;  // 0: the error has no position
  size_t column = 0;

  bool positioned() const { return line != 0; }
  // The message alone, or "{message} at line {line} column {column}".
  std::string text() const;
  Error to_error() const { return Error(text()); }
};

// A JSON number as read, with the exact text it was written with. Integers without fraction
// or exponent that fit are U64 (non-negative) or I64 (negative); everything else, "-0" and
// integers beyond the 64-bit range included, is F64 (correctly rounded).
struct Number {
  enum class Kind : uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double f64 = 0;
  std::string text;

  bool operator==(const Number&) const = default;
};

struct Member;
class Value;
using Array = std::vector<Value>;
// Members in document order; a repeated key is kept at each of its places.
using Object = std::vector<Member>;

// One JSON value. Default-constructed it is null.
class Value {
 public:
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;
  explicit Value(bool b);
  explicit Value(Number n);
  explicit Value(std::string s);
  explicit Value(Array a);
  explicit Value(Object o);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }

  // The content when the value is of that type, else nullptr / nullopt.
  std::optional<bool> as_bool() const;
  const Number* as_number() const { return std::get_if<Number>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // For an object, the value of the last member named `key`; nullptr when there is none or
  // the value is not an object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;

  bool operator==(const Member&) const = default;
};

// Defined here, where Member is complete, because they instantiate std::vector<Member>.
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(Number n) : v_(std::move(n)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline bool Value::operator==(const Value& other) const { return v_ == other.v_; }

// Parses `text` as exactly one JSON document: optional whitespace, one value, optional
// whitespace. Fails with the reader's error text (positioned) for anything else.
Result<Value> parse(std::string_view text);

// A value that a typed reader refused, as its error texts describe it.
struct Unexpected {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map };
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;  // Kind::String, decoded

  static Unexpected from(const Number& n);
  // "null", "boolean `true`", "integer `5`", "floating point `8080.0`", "string \"x\""
  // (debug form), "sequence", "map".
  std::string describe() const;
};

// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type(const Unexpected& unexpected, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value(const Unexpected& unexpected, std::string_view expected);

// Cursor over one text with the syntax rules and error texts of the reader. Every reading
// member returns false on failure, with error() set; after a failure the reader must not be
// used further. Whitespace is space, tab, LF and CR only. Bytes that are not valid UTF-8 give
// "invalid unicode code point" inside strings and the ordinary syntax errors elsewhere; the
// reader never looks outside the text.
class Reader {
 public:
  // `start` lets a typed reader come back to a value it has already checked once; `depth` is
  // then the nesting depth at that place.
  explicit Reader(std::string_view text, size_t start = 0, int depth = 0)
      : text_(text), pos_(start), depth_(depth) {}

  std::string_view text() const { return text_; }
  size_t offset() const { return pos_; }
  int depth() const { return depth_; }

  // Skips whitespace and returns the next byte without consuming it; -1 at the end.
  int peek_token();
  // The next byte without consuming it; -1 at the end.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

  // A string; the next byte must be '"'. Appends the decoded text to `out`.
  bool read_string(std::string& out);
  // A string, borrowed from the text when it holds no escape, else decoded into `scratch`.
  bool read_string(std::string_view& out, std::string& scratch);
  bool skip_string();
  // A number; the next byte must be '-' or a digit. Sets kind and value, not `text`.
  bool read_number(Number& out);
  // null, true or false; the next byte must be 'n', 't' or 'f'. `value` gets the boolean.
  bool read_literal(bool& value);

  // Any value, checked and discarded.
  bool skip_value();
  // Any value, kept.
  bool read_value(Value& out);
  // Any value, described for an error text; containers are checked and not kept.
  bool read_unexpected(Unexpected& out);

  // Containers: the next byte (after whitespace) is '[' or '{'. Checks the nesting limit and
  // consumes the bracket; leave_container() when the matching End has been read.
  bool enter_container();
  void leave_container() { --depth_; }

  enum class Step : uint8_t { Item, End, Fail };
  // After '[' or the previous element: Item when an element follows (it is the next token),
  // End when ']' was consumed.
  Step next_element(bool& first);
  // After '{' or the previous member's value: Item when a key follows (next token '"'),
  // End when '}' was consumed.
  Step next_member(bool& first);
  // The ':' after a key.
  bool read_colon();
  // After the document's value: whitespace up to the end, else "trailing characters".
  bool finish();

  // Failures raised by a typed reader. fail_here is positioned where reading stands (the
  // last byte consumed); fail_unpositioned carries no position.
  bool fail_here(std::string message);
  bool fail_unpositioned(std::string message);

  const ReadError& error() const { return error_; }
  ReadError&& take_error() { return std::move(error_); }

 private:
  template <bool kKeep>
  bool scan_string(std::string* out);
  bool read_escape(std::string* out);
  bool read_hex4(uint16_t& out);
  bool fail_at(std::string_view message, size_t index);
  bool fail_consumed(std::string_view message) { return fail_at(message, pos_); }
  bool fail_peek(std::string_view message) {
    return fail_at(message, pos_ < text_.size() ? pos_ + 1 : pos_);
  }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool saw_escape_ = false;  // set by every scan of a string that holds an escape
  ReadError error_;
};

// Reads `text` as one document into `out`: the value, then finish(). False with
// reader.error() set on failure.
bool read_document(Reader& reader, Value& out);

}  // namespace velloc::json
