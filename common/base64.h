// Standard Base64 (RFC 4648 section 4: "+" and "/", "=" padding), as the coordinator protocol
// writes node ids, nonces and signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velloc::base64 {

// The padded standard Base64 text of `bytes` (4 * ceil(n / 3) characters).
std::string encode(std::span<const uint8_t> bytes);

// Decodes canonical padded standard Base64 only: no URL-safe alphabet, no missing padding,
// no blanks or line breaks, no non-zero bits after the last byte ("AB=="). nullopt
// otherwise. The empty text decodes to no bytes.
std::optional<std::vector<uint8_t>> decode_strict(std::string_view text);

}  // namespace velloc::base64
