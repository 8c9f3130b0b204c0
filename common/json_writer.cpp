#include "common/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/float_format.h"

namespace velloc::json {

namespace {

// Output length of each ASCII byte inside a JSON string: 1 as it is, 2 for the named
// escapes, the quotation mark and the backslash, 6 for \u00xx. 0 marks a non-ASCII byte,
// which starts (or is not part of) a multi-byte sequence and must be checked.
constexpr std::array<uint8_t, 256> make_lengths() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x80; ++c) t[static_cast<size_t>(c)] = 1;
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = 6;
  for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kLength = make_lengths();

// The two bytes written for an ASCII byte of length 1 or 2: the byte itself (and a spare
// byte that the next one overwrites), or a backslash and the escape letter. Writing both
// unconditionally keeps the common loop free of branches that depend on the text.
constexpr std::array<char, 128> make_first() {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x80; ++c) t[static_cast<size_t>(c)] = static_cast<char>(c);
  for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) t[c] = '\\';
  return t;
}
constexpr std::array<char, 128> make_second() {
  std::array<char, 128> t{};
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 128> kFirst = make_first();
constexpr std::array<char, 128> kSecond = make_second();

// What eight input bytes hold, for the fast paths of append_string.
enum class Word { Clean, QuotesOnly, Other };

inline Word classify_word(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Exact "any byte" tests: non-ASCII, below 0x20, '"' and '\\'.
  const uint64_t other = (v & kHigh) | ((v - 0x20 * kOnes) & ~v & kHigh);
  if (other != 0) return Word::Other;
  const uint64_t quotes = has_zero(v ^ ('"' * kOnes)) | has_zero(v ^ ('\\' * kOnes));
  return quotes == 0 ? Word::Clean : Word::QuotesOnly;
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0 with `bad` set to
// the length of the maximal ill-formed subpart that one U+FFFD replaces.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end, size_t& bad) {
  const unsigned char c = *p;
  bad = 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (p + k >= end) {
      bad = k;
      return 0;
    }
    const unsigned char n = p[k];
    if (n < (k == 1 ? lo : 0x80) || n > (k == 1 ? hi : 0xBF)) {
      bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  // One pass through a raw pointer into room made ahead: each group of eight input bytes
  // writes at most 48 bytes (eight \u00xx escapes, or seven and a 4-byte sequence), so
  // the room is checked once per group instead of once per byte.
  constexpr std::ptrdiff_t kGroupRoom = 64;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();

  // Short texts without anything to escape (keys, ids) are copied straight.
  if (s.size() <= 32 && std::all_of(p, end, [](unsigned char c) { return kLength[c] == 1; })) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    out.append(s);
    out += '"';
    return;
  }

  const size_t start = out.size();
  out.resize(start + s.size() + s.size() / 8 + kGroupRoom);
  char* d = out.data() + start;
  char* limit = out.data() + out.size();
  *d++ = '"';
  while (p < end) {
    if (limit - d < kGroupRoom) {
      // More room for the rest, within the present capacity when it allows.
      const size_t at = static_cast<size_t>(d - out.data());
      const auto rest = static_cast<size_t>(end - p);
      out.resize(at + rest + rest / 2 + kGroupRoom);
      d = out.data() + at;
      limit = out.data() + out.size();
    }
    if (end - p >= 8) {
      const Word word = classify_word(p);
      if (word == Word::Clean) {
        std::memcpy(d, p, 8);
        d += 8;
        p += 8;
        continue;
      }
      if (word == Word::QuotesOnly) {
        // Every byte has length 1 or 2 (JSON text inside a chunk is mostly this).
        for (int i = 0; i < 8; ++i) {
          const unsigned char c = p[i];
          d[0] = kFirst[c];
          d[1] = kSecond[c];
          d += kLength[c];
        }
        p += 8;
        continue;
      }
    }
    const auto* const stop = std::min(p + 8, end);
    while (p < stop) {
      const unsigned char c = *p;
      const uint8_t n = kLength[c];
      if (static_cast<uint8_t>(n - 1) <= 1) {  // length 1 or 2
        d[0] = kFirst[c];
        d[1] = kSecond[c];
        d += n;
        ++p;
        continue;
      }
      if (n == 6) {
        std::memcpy(d, "\\u00", 4);
        d[4] = kHex[c >> 4];
        d[5] = kHex[c & 0xF];
        d += 6;
        ++p;
        continue;
      }
      size_t bad = 0;
      const size_t seq = utf8_sequence(p, end, bad);
      if (seq != 0) {
        std::memcpy(d, p, seq);
        d += seq;
        p += seq;
      } else {
        std::memcpy(d, "\xEF\xBF\xBD", 3);
        d += 3;
        p += bad;
      }
    }
  }
  *d++ = '"';
  out.resize(static_cast<size_t>(d - out.data()));
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  append_shortest(out, v);
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  append_shortest(out, v);
}

}  // namespace velloc::json
