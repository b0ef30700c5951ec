/*
 * Converts bytes to and from both Base64 alphabets and escapes URL query values. The two encoders
 * share one routine, and the two decoders share another that works on unpadded symbols; the
 * standard decoder strips its padding first. Decoding is strict and reports bad input as nullopt,
 * without a partial result.
 */
#include "base/Base64.h"

#include <array>

namespace quillmere {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four symbols of 6 bits each: "Man" gives "TWFu". A single leftover byte gives
// two symbols, so "M" becomes "TQ==" with padding and "TQ" without.
std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = bytes[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Maps each byte value to its symbol's number, or -1 outside the alphabet. The cast to unsigned
// char keeps bytes above 127 from becoming negative indexes.
std::array<int, 256> table(std::string_view alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}

// Decodes unpadded symbols; a trailing group of 2 or 3 symbols must leave its unused bits zero.
std::optional<Bytes> decodeSymbols(std::string_view text, const std::array<int, 256>& t) {
  // One leftover symbol carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : text) {
    int v = t[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned value, but they have already been written out.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  // "TQ" leaves four zero bits and decodes to "M"; "TR" leaves 0001 and is refused, so no two
  // texts decode to the same bytes.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(ByteView bytes) { return encode(bytes, kStandard, true); }

std::optional<Bytes> base64Decode(std::string_view text) {
  static const auto t = table(kStandard);
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two are stripped. In "T===" one "=" remains and is refused as a symbol; empty text
  // decodes to no bytes.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decodeSymbols(text.substr(0, text.size() - padding), t);
}

std::string base64urlEncode(ByteView bytes) { return encode(bytes, kUrl, false); }

std::optional<Bytes> base64urlDecode(std::string_view text) {
  static const auto t = table(kUrl);
  return decodeSymbols(text, t);
}

std::string percentEncodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a character of several UTF-8 bytes gets several escapes: "é" becomes
  // "%C3%A9".
  for (unsigned char c : value) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == ':' || c == '@' || c == '/' || c == '?';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace quillmere
