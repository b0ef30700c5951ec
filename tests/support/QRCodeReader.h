/*
 * Reduces a picture to one gray byte per pixel, lets a zbar scanner restricted to QR codes search
 * it, and copies each decoded text out before the zbar objects are destroyed.
 */
#pragma once

// What a camera would read off a picture: the texts of the QR codes zbar finds in it. Tests that
// include this link zbar.

#include <zbar.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/Image.h"

namespace quillmere::test {

inline std::vector<std::string> readQRCodes(const Image& image) {
  std::vector<std::uint8_t> gray(static_cast<std::size_t>(image.width) * image.height);
  for (std::int32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.row(y);
    for (std::int32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 4;
      // The sum is computed as int, so white gives 765 / 3 = 255 without wrapping; the fourth byte
      // is ignored.
      gray[static_cast<std::size_t>(y) * image.width + x] = static_cast<std::uint8_t>((pixel[0] + pixel[1] + pixel[2]) /
                                                                                      3);
    }
  }
  zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
  // Switches every symbology off first; after the QR line, this call would disable QR codes too.
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::zbar_image_t* frame = zbar::zbar_image_create();
  zbar::zbar_image_set_format(frame, zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(frame, static_cast<unsigned>(image.width), static_cast<unsigned>(image.height));
  // With no cleanup handler the pixels stay ours, so `gray` must outlive the scan.
  zbar::zbar_image_set_data(frame, gray.data(), gray.size(), nullptr);

  std::vector<std::string> texts;
  if (zbar::zbar_scan_image(scanner, frame) > 0) {
    for (const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(frame); symbol;
         symbol = zbar::zbar_symbol_next(symbol)) {
      // The explicit length keeps payloads with zero bytes whole.
      texts.emplace_back(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol));
    }
  }
  zbar::zbar_image_destroy(frame);
  zbar::zbar_image_scanner_destroy(scanner);
  return texts;
}

}  // namespace quillmere::test
