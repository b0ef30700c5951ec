#pragma once

// A bounded-size picture of an image file: JPEG and PNG files are read, anything else is not.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/Image.h"

namespace quillmere {

// The picture of the file, scaled down (keeping its proportions) so that its longer side is at
// most `maxPixelSize`; a smaller picture keeps its size. JPEG files are decoded already reduced
// where their format allows it. Opaque pictures come back without alpha, others premultiplied.
// Nothing when the file cannot be read or decoded.
std::optional<Image> pictureThumbnail(const std::filesystem::path& file, std::int32_t maxPixelSize);

}  // namespace quillmere
