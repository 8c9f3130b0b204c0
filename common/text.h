// Text helpers shared by both programs: UTF-8 checks and lossy conversion, the quoted debug
// form of a text, and the escape of terminal control characters in log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velloc::text {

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
// U+0080..U+009F become "\u{80}".."\u{9f}"; everything else passes unchanged.
void append_terminal_escaped(std::string& out, std::string_view s);

// True for code points with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// `s` (well-formed UTF-8) without White_Space code points at either end.
std::string_view trim_white_space(std::string_view s);

// The first line of a tool's output: the text up to the first LF, without it and without one
// CR right before it; the whole text when it holds no LF.
std::string_view first_line(std::string_view s);

}  // namespace velloc::text
