// Turning an HTTP response body into text: the charset named by the content type, overridden
// by a byte-order mark, ill-formed input replaced by U+FFFD. Used for whole (non-streamed)
// answers and for error bodies.
#pragma once

#include <string>
#include <string_view>

namespace velloc::node {

enum class BodyCharset { Utf8, Utf16Le, Utf16Be, Windows1252 };

// The charset that a Content-Type value names through its "charset" parameter (WHATWG labels,
// case-insensitive, quoted or not). UTF-8 when the value names none or one not handled here.
BodyCharset charset_of_content_type(std::string_view content_type);

// `body` decoded as UTF-8 text. A leading UTF-8, UTF-16LE or UTF-16BE byte-order mark picks
// the charset instead of `content_type` and is dropped. The result is always well-formed UTF-8.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace velloc::node
