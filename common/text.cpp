/*
 * Implements the UTF-8 helpers on top of the per-byte lead table: valid_sequence checks one
 * sequence and, on failure, reports the length of its maximal ill-formed subpart, and
 * is_valid_utf8, utf8_lossy and next_code_point all walk text through it. debug_quote decodes with
 * next_code_point and re-encodes the code points it keeps with append_utf8, while the two log
 * escapes work byte by byte without decoding. The rest are trimming by code point, cutting the
 * first line, ASCII case folding and building paths from UTF-8.
 */
#include "common/text.h"

#include <fmt/format.h>

#include "common/unicode_tables.h"

namespace velloc::text {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 with `bad` set to the length of
// the maximal ill-formed subpart to replace by one U+FFFD.
size_t valid_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The caller must ensure i < s.size(); b(i) reads s[i] unchecked.
  const Utf8Lead lead = utf8_lead(b(i));
  // bad starts at 1, so a byte that starts no sequence (length 0) is replaced on its own; length 1
  // (ASCII) is returned as valid.
  bad = 1;
  if (lead.length <= 1) return lead.length;
  for (size_t k = 1; k < lead.length; ++k) {
    // A sequence cut off by the end of text: the k bytes read so far form one subpart, so "a" E2
    // 82 ends in a single U+FFFD.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char n = b(i + k);
    // Only the second byte has a lead-specific range. After E0 it must be A0..BF, so E0 9F BF
    // fails at k=1 with bad=1, and each of its three bytes then becomes its own U+FFFD.
    const unsigned char l = k == 1 ? lead.second_lo : 0x80;
    const unsigned char h = k == 1 ? lead.second_hi : 0xBF;
    // The out-of-range byte is not part of the subpart; the next call examines it as a new start.
    if (n < l || n > h) {
      bad = k;
      return 0;
    }
  }
  return lead.length;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, bad = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII skips the table lookup; any other byte goes through valid_sequence, and the first
    // ill-formed one ends the check. Empty text is valid.
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t n = valid_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  // Valid input is copied whole, without the per-sequence walk.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0, bad = 0;
  while (i < s.size()) {
    const size_t n = valid_sequence(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advance by the whole subpart, not by one byte: the subpart counts as one replacement.
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Unlike utf8_lossy, an ill-formed sequence advances by one byte only, so a trailing E2 82 decodes
// as two U+FFFD here but is one replacement there. The caller must keep i below s.size().
char32_t next_code_point(std::string_view s, size_t& i) {
  size_t bad = 0;
  const size_t n = valid_sequence(s, i, bad);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  // Decoding masks off the lead's length bits and takes six bits from each continuation byte: C3
  // A9 gives (0x03 << 6) | 0x29 = 0xE9.
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t cp;
  switch (n) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default:
      cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  i += n;
  return cp;
}

// The length follows the value's range, the inverse of next_code_point: 0xE9 is below 0x800, so it
// becomes 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const char32_t cp = next_code_point(s, i);
    // Each `continue` here continues the while loop and skips the printable test.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_grapheme_extend(cp) || !is_printable(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

namespace {

// Works on bytes, not code points, so other bytes pass through as they are, ill-formed UTF-8
// included; all_c0 selects the field form, which also escapes every other C0 control.
void append_escaped(std::string& out, std::string_view s, bool all_c0) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case 0x1B: out += "\\x1b"; continue;
      case 0x07: out += "\\x07"; continue;
      case 0x08: out += "\\x08"; continue;
      case 0x0C: out += "\\x0c"; continue;
      case 0x7F: out += "\\x7f"; continue;
      default: break;
    }
    if (all_c0 && c < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default: out += fmt::format("\\u{{{:x}}}", c); break;
      }
      continue;
    }
    // C1 controls are U+0080..U+009F, encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      const unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", n);
        // Both bytes of the C1 control are consumed; the escape holds the second byte, which
        // equals the code point.
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
}

}  // namespace

void append_terminal_escaped(std::string& out, std::string_view s) { append_escaped(out, s, false); }

void append_field_escaped(std::string& out, std::string_view s) { append_escaped(out, s, true); }

bool is_white_space(char32_t c) {
  // Checks a fixed set of ranges and single values; ill-formed bytes decode to U+FFFD, which is
  // not in the set.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    // Decodes one code point at a time from the front and stops at the first that is not white
    // space.
    if (!is_white_space(next_code_point(s, i))) break;
    begin = i;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    // If decoding from start does not end exactly at end (an ill-formed tail, or continuation
    // bytes reaching back to begin), trimming stops rather than cut inside a sequence.
    if (!is_white_space(next_code_point(s, i)) || i != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view first_line(std::string_view s) {
  const size_t lf = s.find('\n');
  if (lf == std::string_view::npos) return s;
  std::string_view line = s.substr(0, lf);
  // Only one CR directly before the LF is dropped; a text without LF comes back whole, any CR
  // included.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Folding touches only A-Z, one byte at a time, so texts of different length never match and
  // non-ASCII bytes must be identical.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::filesystem::path path_from_utf8(std::string_view s) {
  const auto from_utf8 = [](std::string_view t) {
    // Built from a u8string_view, so the bytes are read as UTF-8 rather than in a narrow code
    // page.
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(t.data()), t.size()));
  };
#ifdef _WIN32
  // UTF-16 cannot hold bytes that are no UTF-8 (the conversion would throw); they become
  // U+FFFD, as they do in the system's own conversion of the command line.
  if (!is_valid_utf8(s)) return from_utf8(utf8_lossy(s));
#endif
  // Outside Windows the bytes go in unchanged, invalid ones included.
  return from_utf8(s);
}

}  // namespace velloc::text
