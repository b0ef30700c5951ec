/*
 * Draws a text as a QR code: libqrencode works out the modules, and each dark one is painted as a
 * black square into a pixel buffer that starts out white.
 */
#include "pairing/PairingQRCode.h"

#include <qrencode.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace quillmere {

std::optional<Image> pairingQRCodeImage(std::string_view text) {
  // libqrencode takes the length as an int, so the bound must be checked before the cast.
  if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  // Version 0 lets libqrencode pick the smallest symbol that fits; a null result means it could
  // not encode the text. The smart pointer frees the symbol on every way out.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                                         reinterpret_cast<const unsigned char*>(
                                                                             text.data()),
                                                                         0, QR_ECLEVEL_M),
                                                       &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;

  // A 21-module symbol becomes 21 + 2 * 4 = 29 modules, 290 pixels a side and 1160 bytes a row.
  const std::int32_t modules = code->width + 2 * kPairingQRCodeQuietZone;
  const std::int32_t side = modules * kPairingQRCodeScale;
  const std::size_t rowBytes = static_cast<std::size_t>(side) * 4;
  // Filling with 0xFF makes each pixel white and opaque, border included, so only dark modules
  // need painting.
  std::vector<std::uint8_t> pixels(rowBytes * static_cast<std::size_t>(side), 0xFF);

  for (std::int32_t y = 0; y < code->width; ++y) {
    for (std::int32_t x = 0; x < code->width; ++x) {
      // The lowest bit of each libqrencode byte tells a dark module.
      if ((code->data[static_cast<std::size_t>(y) * code->width + x] & 1) == 0) continue;
      // The border shifts the module at (0, 0) to pixel (40, 40).
      const std::size_t left = static_cast<std::size_t>(x + kPairingQRCodeQuietZone) * kPairingQRCodeScale;
      const std::size_t top = static_cast<std::size_t>(y + kPairingQRCodeQuietZone) * kPairingQRCodeScale;
      for (std::size_t row = top; row < top + kPairingQRCodeScale; ++row) {
        std::uint8_t* pixel = pixels.data() + row * rowBytes + left * 4;
        for (std::int32_t column = 0; column < kPairingQRCodeScale; ++column, pixel += 4) {
          pixel[0] = pixel[1] = pixel[2] = 0;  // blue, green, red; the fourth byte stays opaque
        }
      }
    }
  }
  return Image::makeBGRA(side, side, std::move(pixels), AlphaInfo::noneSkipLast);
}

}  // namespace quillmere
