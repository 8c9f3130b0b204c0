// The one translation unit that compiles the PNG decoder.
#include <climits>
#include <string>

#include "tray/src/image.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>

namespace velloc::tray {

// stb_image takes the data length as an int, so a span longer than INT_MAX is refused before the
// narrowing cast below.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> data) {
  if (data.size() > static_cast<size_t>(INT_MAX)) return Error("the PNG data is too large");
  int width = 0;
  int height = 0;
  int channels = 0;
  // Asking for 4 components makes stb convert every PNG colour type and bit depth to 8-bit RGBA,
  // whatever count it writes to `channels`.
  stbi_uc* pixels = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &width,
                                          &height, &channels, 4);
  if (pixels == nullptr) {
    const char* reason = stbi_failure_reason();
    return Error(reason != nullptr ? reason : "unknown PNG decoding failure");
  }
  RgbaImage out;
  out.width = width;
  out.height = height;
  // The size is worked out in size_t, so width x height x 4 cannot overflow int; stb's buffer is
  // copied, then released with stb's own free.
  out.pixels.assign(pixels, pixels + static_cast<size_t>(width) * height * 4);
  stbi_image_free(pixels);
  return out;
}

}  // namespace velloc::tray
