// The one JSON writer of both programs: appends compact or pretty JSON text to a std::string,
// with the string escapes and number forms of the wire protocol. Output is always valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velloc::json {

// Appends `s` as a JSON string: quotation mark and backslash escaped by a backslash,
// \b \f \n \r \t, every other byte below 0x20 as \u00xx (lower-case hex); everything else,
// slash, DEL and non-ASCII included, unchanged. Bytes that are not well-formed UTF-8 are
// written as U+FFFD, one per maximal ill-formed subpart, so the output is always valid.
// `s` must not point into `out`.
void append_string(std::string& out, std::string_view s);

// Plain decimal digits.
void append_uint(std::string& out, uint64_t v);
void append_int(std::string& out, int64_t v);

// Shortest round-trip decimal ("62.0", "0.1", "1e+13", "1.5e-7", "-0.0"; see
// float_format.h); NaN and infinities as null.
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);

enum class Layout {
  Compact,  // no whitespace at all, no final line feed
  Pretty,   // one member or element per line, two-space indent, ": " after keys,
            // empty containers as "[]" / "{}", no final line feed
};

// A streaming writer over a caller-owned buffer. The caller keeps the structure well
// formed: inside an object call key() before each value; begin/end calls pair up. The
// writer only tracks separators and indentation, so it needs no memory of its own. Only
// the buffer's growth can fail (std::bad_alloc from std::string).
class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact) noexcept
      : out_(out), pretty_(layout == Layout::Pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The key of the next object member.
  void key(std::string_view name) {
    separate();
    append_string(out_, name);
    if (pretty_) {
      out_.append(": ", 2);
    } else {
      out_ += ':';
    }
    after_key_ = true;
  }

  void string(std::string_view s) {
    separate();
    append_string(out_, s);
    first_ = false;
  }
  void uint(uint64_t v) {
    separate();
    append_uint(out_, v);
    first_ = false;
  }
  void sint(int64_t v) {
    separate();
    append_int(out_, v);
    first_ = false;
  }
  void boolean(bool v) {
    separate();
    if (v) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
    first_ = false;
  }
  void null() {
    separate();
    out_.append("null", 4);
    first_ = false;
  }
  void f32(float v) {
    separate();
    append_f32(out_, v);
    first_ = false;
  }
  void f64(double v) {
    separate();
    append_f64(out_, v);
    first_ = false;
  }

  std::string& buffer() noexcept { return out_; }

 private:
  // Writes what stands before a value or key: nothing after a key; else a comma unless it
  // is the first in its container, and in the pretty layout a new line with indentation.
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_ += ',';
    if (pretty_ && depth_ > 0) newline();
  }
  void open(char bracket) {
    separate();
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (pretty_ && !first_) newline();
    out_ += bracket;
    first_ = false;
  }
  void newline() {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }

  std::string& out_;
  bool pretty_;
  bool first_ = true;       // nothing written yet in the innermost open container
  bool after_key_ = false;  // a key was written and awaits its value
  unsigned depth_ = 0;
};

}  // namespace velloc::json
