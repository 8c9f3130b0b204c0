// RGBA pictures for the tray icon: decoding PNG data, cropping, and a Lanczos3 resize that
// keeps colours right at transparent edges.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace velloc::tray {

// 8-bit RGBA pixels, rows top to bottom, four bytes a pixel (red, green, blue, alpha).
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // 4 x width x height bytes

  bool operator==(const RgbaImage&) const = default;
};

// Decodes PNG data into 8-bit RGBA, whatever the PNG's colour type and depth. Fails with the
// decoder's reason.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> data);

// The rectangle of `width` x `height` pixels at the top-left corner; both are clipped to the
// image.
RgbaImage crop_top_left(const RgbaImage& image, int width, int height);

// `image` resampled to `width` x `height` (both at least 1) with the three-lobe Lanczos filter,
// widened when shrinking so that every source pixel counts. Colours are weighted by their
// alpha, so fully transparent pixels lend no colour to their neighbours.
RgbaImage resize_lanczos3(const RgbaImage& image, int width, int height);

}  // namespace velloc::tray
