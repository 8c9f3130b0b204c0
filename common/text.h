// Text helpers shared by both programs: UTF-8 checks and lossy conversion, the quoted debug
// form of a text, and the escape of terminal control characters in log lines.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velloc::text {

// What a byte allows at the start of a UTF-8 sequence: `length` is 1 for ASCII, 2 to 4 for a
// lead byte and 0 for a byte that starts no well-formed sequence (a continuation byte, C0, C1,
// F5..FF); the byte after a lead byte must lie in [second_lo, second_hi] (this excludes
// overlong forms, surrogates and code points above U+10FFFF); later ones in [80, BF].
struct Utf8Lead {
  uint8_t length;
  uint8_t second_lo;
  uint8_t second_hi;
};

namespace detail {
constexpr std::array<Utf8Lead, 256> make_utf8_leads() {
  std::array<Utf8Lead, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    const uint8_t length = c < 0x80                ? 1
                           : c >= 0xC2 && c <= 0xDF ? 2
                           : c >= 0xE0 && c <= 0xEF ? 3
                           : c >= 0xF0 && c <= 0xF4 ? 4
                                                    : 0;
    t[c] = {length, 0x80, 0xBF};
  }
  t[0xE0].second_lo = 0xA0;
  t[0xED].second_hi = 0x9F;
  t[0xF0].second_lo = 0x90;
  t[0xF4].second_hi = 0x8F;
  return t;
}
// A table rather than comparisons: the JSON reader and the event-stream cutter ask per byte.
inline constexpr std::array<Utf8Lead, 256> kUtf8Leads = make_utf8_leads();
}  // namespace detail

constexpr Utf8Lead utf8_lead(unsigned char c) { return detail::kUtf8Leads[c]; }

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed subsequence replaced by U+FFFD (one per maximal subpart, as the
// Unicode standard recommends). Valid input comes back unchanged.
std::string utf8_lossy(std::string_view s);

// Decodes one code point of valid UTF-8 at `s[i]` and advances `i`. Invalid bytes decode as
// U+FFFD and advance by one.
char32_t next_code_point(std::string_view s, size_t& i);

// Appends the UTF-8 encoding of `cp` (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

// The debug form of a text: double quotes around it, with \" \\ \n \r \t \0 escaped and
// other control characters, combining (Grapheme_Extend) and non-printable code points as
// \u{hex} (lowercase, no leading zeros; see unicode_tables.h). Ill-formed UTF-8 shows as U+FFFD.
std::string debug_quote(std::string_view s);

// Log-line escape: ESC, BEL, BS, FF and DEL become "\x1b", "\x07", "\x08", "\x0c", "\x7f",
// U+0080..U+009F become "\u{80}".."\u{9f}"; everything else passes unchanged (so a message
// keeps its line feeds, tabs and carriage returns).
void append_terminal_escaped(std::string& out, std::string_view s);

// The same for a field value, which may hold outside text: every other C0 control is escaped
// too, as the debug form writes it ("\n", "\r", "\t", "\0", else "\u{hex}"), so that a value
// can never end the log line or start a forged one.
void append_field_escaped(std::string& out, std::string_view s);

// True for code points with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// `s` (well-formed UTF-8) without White_Space code points at either end.
std::string_view trim_white_space(std::string_view s);

// The first line of a tool's output: the text up to the first LF, without it and without one
// CR right before it; the whole text when it holds no LF.
std::string_view first_line(std::string_view s);

// `c` with an ASCII capital letter made small; every other byte unchanged.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// `s` with every ASCII capital letter made small (UTF-8 bytes unchanged).
std::string ascii_lower(std::string_view s);

// True when `a` and `b` are equal but for the case of ASCII letters (names in protocols and
// settings: schemes, header names, host names).
bool ascii_iequals(std::string_view a, std::string_view b);

// The path that UTF-8 text names. A plain std::string would be read in the C runtime's code
// page on Windows, where paths are UTF-16, and turn every non-ASCII character into others.
// There bytes that are no UTF-8 become U+FFFD; elsewhere they are kept as they are.
std::filesystem::path path_from_utf8(std::string_view s);

}  // namespace velloc::text
