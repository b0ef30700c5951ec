/*
 * Makes random identifiers as upper-case UUID text and checks the shape of given ones, without
 * looking at their version or variant bits.
 */
#include "base/Uuid.h"

#include <array>
#include <cstdint>
#include <random>

#include <openssl/rand.h>

namespace quillmere {

std::string makeUUIDString() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Identifiers need uniqueness, not secrecy: fall back to the library's generator.
    std::random_device device;
    for (auto& byte : b) byte = static_cast<std::uint8_t>(device());
  }
  // Puts version 4 in the high half of byte 6, so 0xC3 becomes 0x43. The next line sets the top
  // two bits of byte 8 to 10, so 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes land at text positions 8, 13, 18 and 23, the ones isUUIDString()
    // tests.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

bool isUUIDString(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace quillmere
