// Unicode character properties behind the debug form of texts (text::debug_quote): which
// code points are written as themselves and which as a \u{..} escape.
#pragma once

namespace velloc::text {

// True for code points with the Unicode Grapheme_Extend property: combining marks, zero-width
// non-joiner, variation selectors and the like, which would fuse with the preceding character.
bool is_grapheme_extend(char32_t cp);

// False for code points that do not show as themselves: controls, format characters,
// surrogates, private use, unassigned code points and separators other than U+0020.
bool is_printable(char32_t cp);

}  // namespace velloc::text
