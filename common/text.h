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
// other control characters (and non-printable or combining code points) as \u{hex}.
std::string debug_quote(std::string_view s);

// Log-line escape: ESC, BEL, BS, FF and DEL become "\x1b", "\x07", "\x08", "\x0c", "\x7f",
// U+0080..U+009F become "\u{80}".."\u{9f}"; everything else passes unchanged.
void append_terminal_escaped(std::string& out, std::string_view s);

}  // namespace velloc::text
