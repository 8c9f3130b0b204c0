// The tray's logo, kept inside the program as PNG data: 1448 x 434 pixels, 8-bit RGBA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velloc::tray {

extern const std::uint8_t LOGO_PNG_DATA[];
extern const std::size_t LOGO_PNG_SIZE;

inline std::span<const std::uint8_t> LOGO_PNG() { return {LOGO_PNG_DATA, LOGO_PNG_SIZE}; }

}  // namespace velloc::tray
