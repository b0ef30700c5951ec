#pragma once

// Pixel analyses that find the device inside a device-simulator window's picture and clear the
// light window background around it. Each looks at every e-th row and column only, with
// e = max(1, min(W, H) / 360), so a frame costs the same at any capture size.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/Image.h"
#include "base/Json.h"
#include "platform/CaptureSource.h"

namespace quillmere {

// The device's rectangle in pixels: content below a bar that transparent rows cut off, else the
// extent of content that is not light background; always inside the picture.
std::optional<Rect> findSimulatorCrop(const Image& image);

// Content below a title bar that a band of (nearly) transparent rows separates from it.
std::optional<Rect> findTransparentGapCrop(const Image& image);
// The extent of what is not light background, below the first row that looks like a toolbar;
// the extent of a dark device frame when there is one.
std::optional<Rect> findLightBackgroundCrop(const Image& image);
// The extent of the rows and columns holding many dark samples, from `startRow` down.
std::optional<Rect> findDarkFrameCrop(const std::uint8_t* bytes, std::int32_t width, std::int32_t height,
                                      std::size_t bytesPerRow, std::int32_t bytesPerPixel, std::int32_t startRow,
                                      std::int32_t step);

// Keeps the picture size steady while the found rectangle wobbles: a crop within 12 pixels of the
// last published size becomes exactly that size, centred on the crop and kept inside the picture.
Rect snapSimulatorCrop(const Rect& crop, CaptureSize lastPublishedSize, std::int32_t width, std::int32_t height);

// Makes the light grey background that touches the picture's border transparent, in proportion to
// how light it is, so the device stands on its own. Nothing when the picture cannot be read.
std::optional<Image> clearLightBackground(const Image& image);

}  // namespace quillmere
