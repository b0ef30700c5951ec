#pragma once

#include <cstdint>
#include <optional>

#include "base/Bytes.h"
#include "base/Image.h"

namespace quillmere {

// The whole picture drawn into `width` x `height` pixels (stretched to fill them, filtered for
// quality) and encoded as PNG with straight alpha. Nothing when the picture cannot be read or the
// size is not from 1 to 16384 on each side.
std::optional<Bytes> scaledPNGData(const Image& image, std::int32_t width, std::int32_t height);

}  // namespace quillmere
