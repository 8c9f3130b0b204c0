#include "common/base64.h"

#include <sodium.h>

namespace velloc::base64 {

std::string encode(std::span<const uint8_t> bytes) {
  const size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');  // size counts the terminating NUL
  sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);
  return out;
}

std::optional<std::vector<uint8_t>> decode_strict(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // A null b64_end makes libsodium fail unless the whole text is consumed; no ignore set
  // refuses blanks and line breaks; it also rejects non-zero trailing bits.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace velloc::base64
