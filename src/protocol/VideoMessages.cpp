/*
 * Writes and parses the binary body of a video frame. Writing appends to a caller's buffer, and
 * the variant that returns a fresh buffer wraps it. Parsing checks sizes and the flag first and
 * builds the frame only from a body that passes.
 */
#include "protocol/VideoMessages.h"

#include <bit>
#include <limits>

namespace quillmere {

namespace {

// Writes the low `byteCount` bytes, highest first: 0x0102 in 4 bytes gives 00 00 01 02. The shift
// is signed because the loop ends when it drops below zero.
void appendBigEndian(Bytes& out, std::uint64_t value, int byteCount) {
  for (int shift = (byteCount - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Holds at most 8 bytes; more would shift the first ones out.
std::uint64_t readBigEndian(ByteView bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

}  // namespace

std::optional<Bytes> RemoteVideoFrameMessage::binaryPayload() const {
  Bytes body;
  body.reserve(kHeaderSize + data.size());
  if (!appendBinaryPayload(body)) return std::nullopt;
  return body;
}

bool RemoteVideoFrameMessage::appendBinaryPayload(Bytes& out) const {
  // A truncated length would desynchronise every later byte of the stream for the client.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  out.push_back(isKeyFrame ? 1 : 0);
  appendBigEndian(out, std::bit_cast<std::uint64_t>(presentationTime), 8);
  appendBigEndian(out, std::bit_cast<std::uint64_t>(duration), 8);
  appendBigEndian(out, data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  return true;
}

Result<RemoteVideoFrameMessage, DecodeError> RemoteVideoFrameMessage::fromBinaryPayload(ByteView body) {
  if (body.size() < kHeaderSize) return fail(DecodeError{"RemoteVideoFrameMessage: body shorter than its header"});
  std::uint64_t length = readBigEndian(body.subspan(17, 4));
  // The subtraction cannot wrap after the check above. A 26-byte body must announce 26 - 21 = 5.
  if (length != body.size() - kHeaderSize) {
    return fail(DecodeError{"RemoteVideoFrameMessage: length field does not match the body"});
  }
  // Only 0 and 1 are written; anything else is a damaged body, not a key frame.
  if (body[0] > 1) return fail(DecodeError{"RemoteVideoFrameMessage: key-frame flag is not 0 or 1"});
  RemoteVideoFrameMessage v;
  v.isKeyFrame = body[0] == 1;
  v.presentationTime = std::bit_cast<double>(readBigEndian(body.subspan(1, 8)));
  v.duration = std::bit_cast<double>(readBigEndian(body.subspan(9, 8)));
  v.data.assign(body.begin() + kHeaderSize, body.end());
  return v;
}

}  // namespace quillmere
