#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/Bytes.h"
#include "base/Image.h"

namespace quillmere {

// The whole picture drawn into `width` x `height` pixels (stretched to fill them, filtered for
// quality) and encoded as PNG with straight alpha. Nothing when the picture cannot be read or the
// size is not from 1 to 16384 on each side.
std::optional<Bytes> scaledPNGData(const Image& image, std::int32_t width, std::int32_t height);

// Straight-alpha R, G, B, A pixels, `width` x 4 bytes a row, as PNG; nothing when the buffer does
// not hold them or the size is not from 1 to 16384 on each side.
std::optional<Bytes> encodePNG(const std::vector<std::uint8_t>& rgba, std::int32_t width, std::int32_t height);

// A PNG or JPEG picture as BGRA (straight alpha for PNG, opaque for JPEG); nothing when the bytes
// are neither, are damaged, or promise more than 16384 pixels on a side or 2^24 in all.
std::optional<Image> decodeImageData(ByteView bytes);

}  // namespace quillmere
