#pragma once

#include <cstdint>

namespace quillmere {

struct RGBColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  bool operator==(const RGBColor&) const = default;
};

// The application's accent colour, lighter on a dark background.
inline constexpr RGBColor hostAccentColor(bool darkAppearance) {
  return darkAppearance ? RGBColor{125, 109, 243} : RGBColor{84, 70, 221};
}

}  // namespace quillmere
