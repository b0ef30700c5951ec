/*
 * Paints small BGRA pictures in memory and reads single pixels back, so capture tests can state
 * exact input and output. A Canvas is filled, then painted, then turned into an Image; pixelAt and
 * text serve the comparisons afterwards.
 */
#pragma once

// Synthetic BGRA pictures for the capture tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/Image.h"
#include "base/Json.h"

namespace quillmere::capturetest {

struct Bgra {
  std::uint8_t b = 0;
  std::uint8_t g = 0;
  std::uint8_t r = 0;
  std::uint8_t a = 255;

  bool operator==(const Bgra&) const = default;
};

inline Bgra grey(std::uint8_t value, std::uint8_t alpha = 255) { return Bgra{value, value, value, alpha}; }

inline constexpr Bgra kClear{0, 0, 0, 0};

// A picture to paint on; `image()` hands out a copy.
class Canvas {
 public:
  Canvas(std::int32_t width, std::int32_t height, Bgra fill, std::size_t rowPadding = 0)
      : width_(width),
        height_(height),
        bytesPerRow_(static_cast<std::size_t>(width) * 4 + rowPadding),
        bytes_(bytesPerRow_ * static_cast<std::size_t>(height), 0xEE) {
    paint(0, 0, width, height, fill);
  }

  Canvas& paint(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, Bgra colour) {
    for (std::int32_t row = y; row < y + height; ++row) {
      for (std::int32_t column = x; column < x + width; ++column) set(column, row, colour);
    }
    return *this;
  }

  // Coordinates are not checked and must lie inside the picture. With 6 pixels and 8 bytes of
  // padding a row, (5, 3) is at byte 3 * 32 + 5 * 4 = 116.
  Canvas& set(std::int32_t x, std::int32_t y, Bgra colour) {
    std::uint8_t* p = bytes_.data() + static_cast<std::size_t>(y) * bytesPerRow_ + static_cast<std::size_t>(x) * 4;
    p[0] = colour.b;
    p[1] = colour.g;
    p[2] = colour.r;
    p[3] = colour.a;
    return *this;
  }

  // The alpha argument is only a label: the painted bytes are passed on unconverted.
  Image image(AlphaInfo alpha = AlphaInfo::premultipliedFirst) const {
    Image image;
    image.width = width_;
    image.height = height_;
    image.bytesPerRow = bytesPerRow_;
    image.alpha = alpha;
    image.pixels = PixelBytes::of(bytes_);
    return image;
  }

 private:
  std::int32_t width_;
  std::int32_t height_;
  std::size_t bytesPerRow_;
  std::vector<std::uint8_t> bytes_;
};

// Reads 4 bytes as blue, green, red, alpha whatever format the image claims, and checks no bounds.
inline Bgra pixelAt(const Image& image, std::int32_t x, std::int32_t y) {
  const std::uint8_t* p = image.row(y) + static_cast<std::size_t>(x) * 4;
  return Bgra{p[0], p[1], p[2], p[3]};
}

// Rectangles compared as text, so a failing test shows them.
inline std::string text(const Rect& rect) {
  return fmt::format("({}, {}, {}, {})", rect.x, rect.y, rect.width, rect.height);
}
inline std::string text(const std::optional<Rect>& rect) { return rect ? text(*rect) : std::string("none"); }

}  // namespace quillmere::capturetest
