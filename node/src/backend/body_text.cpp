/*
 * Converts a response body to UTF-8 text. charset_of_content_type scans the Content-Type
 * parameters for a charset label, charset_of_label maps that label to one of four charsets, and
 * decode_body_text lets a byte-order mark override the result before dispatching. The Windows-1252
 * and UTF-16 decoders are hand-written here, while UTF-8 input goes through text::utf8_lossy. The
 * only state kept between calls is the constant label and byte tables.
 */
#include "node/src/backend/body_text.h"

#include <array>
#include <cstdint>

#include "common/text.h"

namespace velloc::node {

namespace {

bool is_http_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && is_http_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_http_space(s.back())) s.remove_suffix(1);
  return s;
}

BodyCharset charset_of_label(std::string_view raw) {
  // Labels are compared after trimming HTTP whitespace and ASCII lower-casing, so " Latin1 "
  // matches. A label in none of the lists, such as "utf-32", falls back to UTF-8.
  const std::string label = text::ascii_lower(trim_http_space(raw));
  static constexpr std::string_view k1252[] = {
      "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
      "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
      "us-ascii", "windows-1252", "x-cp1252"};
  static constexpr std::string_view kUtf16Le[] = {
      "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
  static constexpr std::string_view kUtf16Be[] = {"unicodefffe", "utf-16be"};
  for (auto l : k1252) {
    if (label == l) return BodyCharset::Windows1252;
  }
  for (auto l : kUtf16Le) {
    if (label == l) return BodyCharset::Utf16Le;
  }
  for (auto l : kUtf16Be) {
    if (label == l) return BodyCharset::Utf16Be;
  }
  return BodyCharset::Utf8;
}

// Windows-1252 code points of the bytes 0x80..0x9F; the five unassigned bytes map to the C1
// control of the same value, as browsers do.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_1252(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else if (c < 0xA0) {
      text::append_utf8(out, kCp1252High[c - 0x80]);
    } else {
      // Bytes 0xA0 to 0xFF are the code point of the same value, so 0xE9 becomes U+00E9.
      text::append_utf8(out, c);
    }
  }
  return out;
}

std::string decode_utf16(std::string_view body, bool little_endian) {
  std::string out;
  // This is only a starting size: ASCII in UTF-16 shrinks to half, while other characters may
  // grow.
  out.reserve(body.size());
  const auto unit = [&](size_t i) -> uint16_t {
    const auto a = static_cast<unsigned char>(body[i]);
    const auto b = static_cast<unsigned char>(body[i + 1]);
    return little_endian ? static_cast<uint16_t>(a | (b << 8)) : static_cast<uint16_t>((a << 8) | b);
  };
  size_t i = 0;
  for (; i + 1 < body.size(); i += 2) {
    const uint16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a complete following unit. If that unit is missing or is not a low
      // surrogate, only the high unit becomes U+FFFD and the next unit is decoded on its own.
      if (i + 3 < body.size()) {
        const uint16_t v = unit(i + 2);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          i += 2;
          continue;
        }
      }
      text::append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      text::append_utf8(out, 0xFFFD);
    } else {
      text::append_utf8(out, u);
    }
  }
  // An odd byte count leaves one byte with no partner, which is reported as a single U+FFFD.
  if (i < body.size()) text::append_utf8(out, 0xFFFD);
  return out;
}

}  // namespace

BodyCharset charset_of_content_type(std::string_view content_type) {
  // type/subtype *( ";" name "=" value ), the value a token or a quoted string that may
  // itself hold ";".
  size_t i = content_type.find(';');
  while (i != std::string_view::npos && i < content_type.size()) {
    ++i;
    const size_t eq = content_type.find_first_of("=;", i);
    if (eq == std::string_view::npos) break;
    // A parameter with no "=" before the next ";" is skipped, as with "flag" in "text/plain; flag;
    // charset=utf-16".
    if (content_type[eq] == ';') {
      i = eq;
      continue;
    }
    const std::string name = text::ascii_lower(trim_http_space(content_type.substr(i, eq - i)));
    size_t v = eq + 1;
    while (v < content_type.size() && is_http_space(content_type[v])) ++v;
    std::string_view value;
    if (v < content_type.size() && content_type[v] == '"') {
      const size_t close = content_type.find('"', v + 1);
      value = content_type.substr(v + 1, close == std::string_view::npos ? std::string_view::npos : close - v - 1);
      // After a quoted value, the next separator is sought past the closing quote, so a ";" inside
      // the quotes does not split it. An unclosed quote takes the rest of the value and ends the
      // scan.
      i = close == std::string_view::npos ? close : content_type.find(';', close);
    } else {
      i = content_type.find(';', v);
      value = content_type.substr(v, i == std::string_view::npos ? std::string_view::npos : i - v);
    }
    // The first charset parameter decides, even when its label is unknown and a later one would
    // match.
    if (name == "charset") return charset_of_label(value);
  }
  return BodyCharset::Utf8;
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  BodyCharset charset = charset_of_content_type(content_type);
  // A mark counts only at the very start and replaces the declared charset, so FF FE with
  // charset=latin1 still decodes as UTF-16LE.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    charset = BodyCharset::Utf8;
    body.remove_prefix(3);
  } else if (body.substr(0, 2) == "\xFF\xFE") {
    charset = BodyCharset::Utf16Le;
    body.remove_prefix(2);
  } else if (body.substr(0, 2) == "\xFE\xFF") {
    charset = BodyCharset::Utf16Be;
    body.remove_prefix(2);
  }
  switch (charset) {
    case BodyCharset::Utf16Le: return decode_utf16(body, true);
    case BodyCharset::Utf16Be: return decode_utf16(body, false);
    case BodyCharset::Windows1252: return decode_1252(body);
    case BodyCharset::Utf8: break;
  }
  return text::utf8_lossy(body);
}

}  // namespace velloc::node
