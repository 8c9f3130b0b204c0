/*
 * Crops and resamples 8-bit RGBA images stored row-major at four bytes per pixel. resize_lanczos3
 * premultiplies alpha and filters rows and then columns. Each pass uses per-axis tap tables built
 * by make_taps from the Lanczos-3 kernel. Finally it clamps the result and undoes the
 * premultiplication.
 */
#include "tray/src/image.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velloc::tray {

RgbaImage crop_top_left(const RgbaImage& image, int width, int height) {
  RgbaImage out;
  // Requested sizes are clamped to the source: 40 × 40 from a 32 × 32 source gives 32 × 32, and a
  // negative size gives an empty image.
  out.width = std::clamp(width, 0, image.width);
  out.height = std::clamp(height, 0, image.height);
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  const size_t row_bytes = static_cast<size_t>(out.width) * 4;
  for (int y = 0; y < out.height; ++y) {
    // Source rows advance by image.width × 4 bytes and destination rows by out.width × 4 bytes.
    const auto src = image.pixels.begin() + static_cast<std::ptrdiff_t>(y) * image.width * 4;
    std::copy_n(src, row_bytes, out.pixels.begin() + static_cast<std::ptrdiff_t>(y * row_bytes));
  }
  return out;
}

namespace {

double sinc(double x) {
  // The limit of sin(πx)/(πx) as x goes to 0 is 1.
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

// The kernel is zero outside the window |x| < 3.
double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// The source pixels and normalised weights that make one output pixel along one axis.
struct Taps {
  int first = 0;
  std::vector<double> weights;
};

std::vector<Taps> make_taps(int src_len, int dst_len) {
  // Trace for 64 to 32: ratio 2, scale 2, support 6. Output 0 centres at 1.0 and takes source
  // pixels 0 to 6, weighted by lanczos3((i + 0.5 − 1) / 2).
  const double ratio = static_cast<double>(src_len) / dst_len;
  // Shrinking stretches the filter over the source so that it also smooths away detail that
  // the smaller picture cannot hold.
  const double scale = std::max(1.0, ratio);
  const double support = 3.0 * scale;
  std::vector<Taps> taps(static_cast<size_t>(dst_len));
  for (int out = 0; out < dst_len; ++out) {
    // Pixel centres sit at half-integers in both grids.
    const double center = (out + 0.5) * ratio;
    const int left = std::max(0, static_cast<int>(std::floor(center - support)));
    const int right = std::min(src_len, static_cast<int>(std::ceil(center + support)));
    Taps& t = taps[static_cast<size_t>(out)];
    t.first = left;
    double sum = 0.0;
    for (int i = left; i < right; ++i) {
      const double w = lanczos3((i + 0.5 - center) / scale);
      t.weights.push_back(w);
      sum += w;
    }
    // Taps cut off at the borders are renormalised to sum to 1, which keeps a flat colour flat.
    if (sum != 0.0) {
      for (double& w : t.weights) w /= sum;
    }
  }
  return taps;
}

}  // namespace

RgbaImage resize_lanczos3(const RgbaImage& image, int width, int height) {
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  // An empty source or target gives all-zero pixels, that is, fully transparent black.
  if (image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0) return out;

  const int sw = image.width;
  const int sh = image.height;
  // Premultiplied: a transparent pixel's colour is meaningless and must not bleed.
  std::vector<double> src(static_cast<size_t>(sw) * sh * 4);
  for (size_t p = 0; p < src.size(); p += 4) {
    const double a = image.pixels[p + 3];
    // For example, (200, 100, 0, 128) becomes about (100.4, 50.2, 0, 128).
    for (size_t c = 0; c < 3; ++c) src[p + c] = image.pixels[p + c] * a / 255.0;
    src[p + 3] = a;
  }

  // The horizontal pass fills mid with sh rows of width pixels. The vertical pass then reads mid.
  const std::vector<Taps> htaps = make_taps(sw, width);
  std::vector<double> mid(static_cast<size_t>(width) * sh * 4, 0.0);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < width; ++x) {
      const Taps& t = htaps[static_cast<size_t>(x)];
      double* dst = &mid[(static_cast<size_t>(y) * width + x) * 4];
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const double* s = &src[(static_cast<size_t>(y) * sw + t.first + k) * 4];
        for (int c = 0; c < 4; ++c) dst[c] += t.weights[k] * s[c];
      }
    }
  }

  const std::vector<Taps> vtaps = make_taps(sh, height);
  for (int y = 0; y < height; ++y) {
    const Taps& t = vtaps[static_cast<size_t>(y)];
    for (int x = 0; x < width; ++x) {
      double acc[4] = {0.0, 0.0, 0.0, 0.0};
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const double* s = &mid[((t.first + k) * width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * s[c];
      }
      std::uint8_t* px = &out.pixels[(static_cast<size_t>(y) * width + x) * 4];
      // The filter's negative lobes can overshoot either way: clamp before undoing the
      // premultiplication.
      const double a = std::clamp(acc[3], 0.0, 255.0);
      const auto alpha = static_cast<std::uint8_t>(std::lround(a));
      px[3] = alpha;
      // A fully transparent output pixel keeps the zero colour set by assign.
      if (alpha == 0) continue;
      for (int c = 0; c < 3; ++c) {
        // A premultiplied colour cannot exceed alpha, so it is clamped to a before dividing: 60
        // with a = 120 gives 127.5, which rounds to 128.
        const double v = std::clamp(acc[c], 0.0, a) * 255.0 / a;
        px[c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
    }
  }
  return out;
}

}  // namespace velloc::tray
