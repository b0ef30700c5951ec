/*
 * Writes bytes as lowercase hex text and reads hex of either letter case back into bytes.
 */
#include "base/Bytes.h"

namespace quillmere {

std::string toHex(ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool fromHex(std::string_view hex, Bytes& out) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  Bytes result;
  result.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "4f" gives hi 4 and lo 15, so the byte is 4 * 16 + 15 = 79.
    result.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // Set only once the whole text has decoded, so a refused text leaves `out` as it was.
  out = std::move(result);
  return true;
}

}  // namespace quillmere
