/*
 * Turns pictures, video frames and host details into length-prefixed packets, and splits such
 * packets back into kind and body. The picture builders check the image, encode it as JPEG or PNG
 * in memory and hand the bytes to makePacket, while makeFramePacket writes prefix and kind itself
 * to avoid a copy. prepareOutboundPacket later drops the clear prefix and writes a new one over
 * either the same payload or its sealed record. No state is kept here between calls, so one built
 * packet can be prepared for several connections.
 */
#include "streaming/RemotePackets.h"

#include <cstring>
#include <limits>
#include <vector>

#include <png.h>
#include <turbojpeg.h>

#include "pairing/RemoteSessionCryptoBox.h"
#include "platform/HostInfoSource.h"

namespace quillmere {

namespace {

constexpr std::size_t kLengthSize = 4;
constexpr int kJPEGQuality = 48;

// Big-endian whatever the host's byte order; each cast keeps the low 8 bits. A length of 300
// (0x12C) becomes 00 00 01 2C.
void appendLength(Bytes& out, std::uint32_t length) {
  out.push_back(static_cast<std::uint8_t>(length >> 24));
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
}

// The caller must have checked for at least four bytes. Each byte is widened to 32 bits unsigned
// before its shift, because a plain byte would promote to signed int and a high top byte would run
// into the sign bit.
std::uint32_t readLength(ByteView bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// Length prefix over bytes that already hold kind and body (or a sealed record of them).
std::optional<Bytes> framed(ByteView payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  Bytes out;
  out.reserve(kLengthSize + payload.size());
  appendLength(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Must pass before pixels are touched: the mask loop reads four bytes per pixel through row(), and
// the JPEG encoder dereferences the pixel storage.
bool readableBGRA(const Image& image) { return image.format == PixelFormat::bgra32 && image.isWellFormed(); }

// Mask pixels: white with the source alpha, fully clear where the source is and beyond it. That
// is the straight-alpha form of premultiplied (a, a, a, a), which is what phones get back when
// they decode it premultiplied.
std::optional<Packet> makeMaskPacket(const Image& source, bool sourceHasAlpha, std::int64_t maskWidth,
                                     std::int64_t maskHeight) {
  if (maskWidth < source.width || maskHeight < source.height) return std::nullopt;
  // Beyond any window's size; refused rather than allocated.
  constexpr std::int64_t kLargestSide = 1 << 16;
  if (maskWidth > kLargestSide || maskHeight > kLargestSide) return std::nullopt;
  const auto width = static_cast<std::size_t>(maskWidth);
  const auto height = static_cast<std::size_t>(maskHeight);
  // Padding alone makes a mask necessary: a 101-pixel-wide picture in a 102-pixel mask leaves a
  // clear column even when the whole picture is opaque.
  bool anyTransparent = maskWidth > source.width || maskHeight > source.height;
  // The zero fill already makes every pixel transparent, so the loop writes only where alpha is
  // above zero and never visits the padding.
  std::vector<std::uint8_t> mask(4 * width * height, 0);
  for (std::size_t y = 0; y < static_cast<std::size_t>(source.height); ++y) {
    const std::uint8_t* in = source.row(static_cast<std::int32_t>(y));
    // Mask rows are tightly packed at the mask's width, whereas source rows are located by row();
    // the two strides must not be mixed.
    std::uint8_t* out = mask.data() + y * 4 * width;
    for (std::size_t x = 0; x < static_cast<std::size_t>(source.width); ++x) {
      const std::uint8_t alpha = sourceHasAlpha ? in[4 * x + 3] : 255;
      if (alpha == 255) {
        std::memset(out + 4 * x, 255, 4);
        continue;
      }
      anyTransparent = true;
      if (alpha == 0) continue;
      // Partial alpha keeps its value under full white: alpha 128 gives FF FF FF 80.
      std::memset(out + 4 * x, 255, 3);
      out[4 * x + 3] = alpha;
    }
  }
  if (!anyTransparent) return std::nullopt;

  if (4 * width > static_cast<std::size_t>(std::numeric_limits<png_int_32>::max())) return std::nullopt;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = PNG_FORMAT_RGBA;
  // Masks are recomputed on the server's queue whenever the window's size changes.
  png.flags = PNG_IMAGE_FLAG_FAST;
  const auto stride = static_cast<png_int_32>(4 * width);

  png_alloc_size_t size = 0;
  Bytes encoded;
  // With no output buffer, libpng only reports the size it needs; the second call then does the
  // writing into a buffer of that size.
  bool ok = png_image_write_to_memory(&png, nullptr, &size, 0, mask.data(), stride, nullptr) && size > 0;
  if (ok) {
    encoded.resize(size);
    ok = png_image_write_to_memory(&png, encoded.data(), &size, 0, mask.data(), stride, nullptr);
  }
  png_image_free(&png);
  if (!ok) return std::nullopt;
  // The second call sets size to the bytes really written, so the buffer is cut to that before it
  // becomes the body.
  encoded.resize(size);
  return makePacket(RemotePacketKind::videoMask, encoded);
}

bool fitsInt(std::size_t value) { return value <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

}  // namespace

std::optional<Packet> makePacket(RemotePacketKind kind, ByteView body) {
  // The length also counts the kind byte, so the largest body is 0xFFFFFFFE bytes; one more would
  // wrap the prefix to 0.
  if (body.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  Packet packet;
  packet.reserve(kLengthSize + 1 + body.size());
  appendLength(packet, static_cast<std::uint32_t>(1 + body.size()));
  packet.push_back(static_cast<std::uint8_t>(kind));
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

std::optional<Packet> makeImagePacket(RemotePacketKind kind, const Image& image) {
  if (kind != RemotePacketKind::wallpaper || !readableBGRA(image)) return std::nullopt;
  // The encoder takes the row pitch as an int, so a larger value would be changed by the cast
  // below.
  if (!fitsInt(image.bytesPerRow)) return std::nullopt;

  tjhandle compressor = tjInitCompress();
  if (!compressor) return std::nullopt;
  // Starting from null lets the encoder allocate the output, which must go back through tjFree.
  // makePacket copies the bytes before that happens.
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  // The alpha byte is ignored: a JPEG has none, and the desktop picture is opaque.
  const int status = tjCompress2(compressor, image.pixels->data(), image.width, static_cast<int>(image.bytesPerRow),
                                 image.height, TJPF_BGRX, &jpeg, &jpegSize, TJSAMP_420, kJPEGQuality, 0);
  std::optional<Packet> packet;
  if (status == 0 && jpeg && jpegSize > 0) packet = makePacket(kind, ByteView(jpeg, jpegSize));
  tjFree(jpeg);
  tjDestroy(compressor);
  return packet;
}

std::optional<Packet> makeEmptyPacket(RemotePacketKind kind) {
  if (kind != RemotePacketKind::streamReset) return std::nullopt;
  return makePacket(kind, {});
}

// Dereferencing is sound because makePacket refuses only oversized bodies, and this one is empty.
Packet makeEmptyMaskPacket() { return *makePacket(RemotePacketKind::videoMask, {}); }

std::optional<Packet> maskFromImage(const Image& image, std::int64_t maskWidth, std::int64_t maskHeight) {
  if (!readableBGRA(image)) return std::nullopt;
  // Without alpha info, drawn into an alpha context, every pixel is opaque.
  return makeMaskPacket(image, image.hasAlpha(), maskWidth, maskHeight);
}

std::optional<Packet> maskFromPixelBuffer(const Image& pixelBuffer, std::int64_t maskWidth, std::int64_t maskHeight) {
  if (!readableBGRA(pixelBuffer)) return std::nullopt;
  return makeMaskPacket(pixelBuffer, true, maskWidth, maskHeight);
}

// At the picture's own size there is no padding, so only the source alpha can call for a mask.
std::optional<Packet> maskFromImage(const Image& image) { return maskFromImage(image, image.width, image.height); }

std::optional<Packet> maskFromPixelBuffer(const Image& pixelBuffer) {
  return maskFromPixelBuffer(pixelBuffer, pixelBuffer.width, pixelBuffer.height);
}

std::optional<Packet> makeFramePacket(const RemoteVideoFrameMessage& frame) {
  // Written straight into the packet: a frame is the largest thing the host sends, and every copy
  // of it shows in the time to the phone.
  const std::size_t bodySize = RemoteVideoFrameMessage::kHeaderSize + frame.data.size();
  if (frame.data.size() > std::numeric_limits<std::uint32_t>::max() ||
      bodySize >= std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  Packet packet;
  packet.reserve(kLengthSize + 1 + bodySize);
  // The prefix is computed before the body exists, so appendBinaryPayload has to add exactly
  // kHeaderSize plus the data size; otherwise parseHostPacket would refuse the packet.
  appendLength(packet, static_cast<std::uint32_t>(1 + bodySize));
  packet.push_back(static_cast<std::uint8_t>(RemotePacketKind::videoFrame));
  if (!frame.appendBinaryPayload(packet)) return std::nullopt;
  return packet;
}

HandoffShortcut effectiveHandoffShortcut(const std::optional<std::string>& storedShortcutJSON) {
  constexpr auto kRequired = HandoffShortcut::kControlFlag | HandoffShortcut::kOptionFlag |
                             HandoffShortcut::kCommandFlag;
  if (!storedShortcutJSON) return HandoffShortcut::defaultShortcut();
  auto decoded = decodeJson<HandoffShortcut>(*storedShortcutJSON);
  // One of the three modifiers is enough; a shortcut with only other flags, or none, falls back to
  // the default.
  if (!decoded || (decoded->modifierFlags & kRequired) == 0) return HandoffShortcut::defaultShortcut();
  return *decoded;
}

RemoteHostInfoMessage makeHostInfoMessage(const HostInfoInputs& inputs) {
  RemoteHostInfoMessage info;
  const bool hasLocalizedName = inputs.localizedName && !inputs.localizedName->empty();
  info.displayName = hasLocalizedName ? *inputs.localizedName : inputs.hostName;
  // The suffix goes on before the symbol lookup below, which therefore receives the suffixed name.
  if (inputs.isDevelopmentBuild) info.displayName += " (Dev)";
  info.hostName = inputs.hostName;
  info.modelIdentifier = inputs.modelIdentifier;
  info.symbolName = symbolNameForMacModel(inputs.modelIdentifier, info.displayName, "macbook");
  info.supportsWindowResize = true;
  info.supportsAppLaunch = true;
  info.supportsDeviceControls = true;
  info.supportsHandoff = true;
  if (inputs.awayHandoffEnabled)
    info.handoffShortcut = effectiveHandoffShortcut(inputs.storedShortcutJSON).displayString();
  return info;
}

std::optional<Bytes> prepareOutboundPacket(const Packet& packet, RemoteSessionCryptoBox* box, bool seal) {
  if (packet.size() < kLengthSize) return std::nullopt;
  const ByteView payload = ByteView(packet).subspan(kLengthSize);
  if (!seal) return framed(payload);
  if (!box) return std::nullopt;
  // Sealed straight behind room for the length: a key frame is large, and a second buffer
  // and copy of it per client showed in the pipeline benchmark.
  auto frame = box->seal(payload, kLengthSize);
  if (!frame) return std::nullopt;
  // Measured after sealing, since the prefix must describe the record and not the clear payload.
  const std::size_t recordSize = frame->size() - kLengthSize;
  if (recordSize > 0xFFFFFFFFu) return std::nullopt;
  for (std::size_t i = 0; i < kLengthSize; ++i) {
    (*frame)[i] = static_cast<std::uint8_t>(recordSize >> (8 * (kLengthSize - 1 - i)));
  }
  return frame;
}

std::optional<HostPacketView> parseHostPayload(ByteView payload) {
  // The emptiness test comes first because it guards the read of the kind byte. A lone kind byte
  // is valid and gives an empty body.
  if (payload.empty() || payload[0] > kLastRemotePacketKind) return std::nullopt;
  return HostPacketView{static_cast<RemotePacketKind>(payload[0]), payload.subspan(1)};
}

std::optional<HostPacketView> parseHostPacket(ByteView packet) {
  // Guards both the four-byte read and the subtraction below, which would wrap on a shorter input.
  // For 00 00 00 01 08 the length is 1 and 5 - 4 is 1, so it is accepted; a trailing extra byte
  // would be refused.
  if (packet.size() < kLengthSize) return std::nullopt;
  if (readLength(packet) != packet.size() - kLengthSize) return std::nullopt;
  return parseHostPayload(packet.subspan(kLengthSize));
}

bool isDevelopmentBuild(std::string_view bundleIdentifier) {
  constexpr std::string_view kSuffix = ".dev";
  // The size test keeps the subtraction from wrapping on identifiers shorter than the suffix. The
  // comparison is case-sensitive.
  return bundleIdentifier.size() >= kSuffix.size() &&
         bundleIdentifier.substr(bundleIdentifier.size() - kSuffix.size()) == kSuffix;
}

}  // namespace quillmere
