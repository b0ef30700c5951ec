#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/Image.h"

namespace quillmere {

// Each module of the code becomes a square of this many pixels.
inline constexpr std::int32_t kPairingQRCodeScale = 10;
// The light border, in modules, that readers need around the symbol.
inline constexpr std::int32_t kPairingQRCodeQuietZone = 4;

// The QR code (error correction level M, byte mode) of the text as an opaque black-on-white
// picture, scaled up by kPairingQRCodeScale; nothing for an empty text or one too long to encode.
std::optional<Image> pairingQRCodeImage(std::string_view text);

}  // namespace quillmere
