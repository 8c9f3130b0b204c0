#include "tray/src/image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>

namespace velloc::tray {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

RgbaImage make(int w, int h, const std::function<Pixel(int x, int y)>& at) {
  RgbaImage img{w, h, {}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Pixel p = at(x, y);
      img.pixels.insert(img.pixels.end(), p.begin(), p.end());
    }
  }
  return img;
}

Pixel at(const RgbaImage& img, int x, int y) {
  const size_t i = (static_cast<size_t>(y) * img.width + x) * 4;
  return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2], img.pixels[i + 3]};
}

// A picture with detail in every pixel, so that any shift or blur shows.
Pixel noise(int x, int y) {
  const auto v = static_cast<std::uint8_t>((x * 37 + y * 91 + x * y * 13) % 256);
  return {v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v ^ 0x5a),
          static_cast<std::uint8_t>(128 + v / 2)};
}

TEST(Image, ResizeToTheSameSizeKeepsEveryPixel) {
  const RgbaImage src = make(13, 7, noise);
  EXPECT_EQ(resize_lanczos3(src, 13, 7), src);
}

TEST(Image, ASolidColourStaysSolidAtAnySize) {
  struct Case {
    const char* name;
    Pixel colour;
    int sw, sh, dw, dh;
  };
  const Case cases[] = {
      {"opaque, shrinking", {200, 30, 90, 255}, 434, 434, 32, 32},
      {"half transparent, shrinking", {10, 250, 120, 128}, 97, 61, 32, 32},
      {"opaque, growing", {1, 2, 3, 255}, 5, 3, 32, 32},
      {"to a single pixel", {77, 66, 55, 200}, 40, 9, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbaImage out =
        resize_lanczos3(make(c.sw, c.sh, [&](int, int) { return c.colour; }), c.dw, c.dh);
    ASSERT_EQ(out.width, c.dw);
    ASSERT_EQ(out.height, c.dh);
    ASSERT_EQ(out.pixels.size(), static_cast<size_t>(c.dw) * c.dh * 4);
    for (int y = 0; y < c.dh; ++y) {
      for (int x = 0; x < c.dw; ++x) ASSERT_EQ(at(out, x, y), c.colour) << x << "," << y;
    }
  }
}

TEST(Image, TransparentPixelsLendNoColourAtEdges) {
  // Opaque red beside transparent black (and transparent green, whose colour is meaningless):
  // a resize that weighs colours without their alpha darkens or tints the edge.
  for (const Pixel hidden : {Pixel{0, 0, 0, 0}, Pixel{0, 255, 0, 0}}) {
    SCOPED_TRACE(static_cast<int>(hidden[1]));
    const RgbaImage src = make(64, 64, [&](int x, int) { return x < 29 ? Pixel{255, 0, 0, 255} : hidden; });
    const RgbaImage out = resize_lanczos3(src, 32, 32);
    int partial = 0;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        const Pixel p = at(out, x, y);
        if (p[3] == 0) continue;
        if (p[3] < 255) ++partial;
        EXPECT_EQ(p, (Pixel{255, 0, 0, p[3]})) << x << "," << y;
      }
    }
    EXPECT_GT(partial, 0) << "the edge should be soft";
    EXPECT_EQ(at(out, 0, 0), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(at(out, 31, 31)[3], 0);
  }
}

TEST(Image, HalvingAlternatingColumnsGivesEvenGrey) {
  // Every symmetric pair of filter taps covers one black and one white column exactly when
  // output pixel centres are mapped to the right place in the source.
  const RgbaImage src = make(64, 8, [](int x, int) {
    const auto v = static_cast<std::uint8_t>(x % 2 == 0 ? 0 : 255);
    return Pixel{v, v, v, 255};
  });
  const RgbaImage out = resize_lanczos3(src, 32, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 3; x < 29; ++x) {  // away from the borders, where taps are cut off
      const Pixel p = at(out, x, y);
      EXPECT_NEAR(p[0], 127.5, 0.5) << x << "," << y;
      EXPECT_EQ(p[3], 255);
    }
  }
}

TEST(Image, ShrinkingAStepKeepsItsPlace) {
  // Left half white, right half black: the step lands in the middle of the smaller picture,
  // symmetric about it.
  const RgbaImage src = make(434, 434, [](int x, int) {
    const auto v = static_cast<std::uint8_t>(x < 217 ? 255 : 0);
    return Pixel{v, v, v, 255};
  });
  const RgbaImage out = resize_lanczos3(src, 32, 32);
  EXPECT_EQ(at(out, 0, 16)[0], 255);
  EXPECT_EQ(at(out, 31, 16)[0], 0);
  for (int x = 0; x < 16; ++x) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(at(out, x, 16)[0] + at(out, 31 - x, 16)[0], 255, 1);
  }
}

TEST(Image, CropTakesTheTopLeftCorner) {
  const RgbaImage src = make(6, 4, noise);
  const RgbaImage out = crop_top_left(src, 4, 4);
  ASSERT_EQ(out.width, 4);
  ASSERT_EQ(out.height, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(at(out, x, y), noise(x, y));
  }
  EXPECT_EQ(crop_top_left(src, 99, 99), src);
}

}  // namespace
}  // namespace velloc::tray
