/*
 * Frames what the phone sends and cuts the host's byte stream back into packets. Arriving bytes
 * collect in one buffer, and next removes one whole frame at a time, reading its payload either in
 * clear or through the given session. Sealing a frame or opening a record advances that session's
 * counters, so sealed frames must be sent and read in order.
 */
#include "support/TestPhoneWire.h"

namespace quillmere {
namespace {

bool travelsInClear(std::uint8_t kind) { return kind == 11 || kind == 12 || kind == 14; }

}  // namespace

Bytes TestPhoneWire::header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes TestPhoneWire::frame(ByteView body) {
  Bytes out = header(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes TestPhoneWire::sealedFrame(TestPhoneCrypto& session, std::string_view body) {
  return frame(session.seal(asBytes(body)));
}

void TestPhoneWire::append(ByteView bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

std::optional<HostPacket> TestPhoneWire::next(TestPhoneCrypto* session) {
  if (buffer_.size() < 4) return std::nullopt;
  std::size_t length = (std::size_t{buffer_[0]} << 24) | (std::size_t{buffer_[1]} << 16) |
                       (std::size_t{buffer_[2]} << 8) | buffer_[3];
  // An incomplete frame stays in the buffer for a later call.
  if (buffer_.size() - 4 < length) return std::nullopt;
  Bytes payload(buffer_.begin() + 4, buffer_.begin() + 4 + static_cast<std::ptrdiff_t>(length));
  // Removed before it is read, so a payload that fails to open does not block the frames behind
  // it.
  buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + static_cast<std::ptrdiff_t>(length));

  HostPacket packet;
  // A sealed record starts with its 8-byte sequence number, whose first byte is 0 for any
  // session this side of 2^56 records, so it never looks like a clear kind 11, 12 or 14.
  if (!payload.empty() && travelsInClear(payload[0])) {
    packet.kind = payload[0];
    packet.body.assign(payload.begin() + 1, payload.end());
    return packet;
  }
  packet.sealed = true;
  // An empty payload also comes here and ends up sealed but unreadable.
  std::optional<Bytes> plain = session ? session->open(payload) : std::nullopt;
  if (!plain || plain->empty()) {
    packet.readable = false;
  } else {
    packet.kind = (*plain)[0];
    packet.body.assign(plain->begin() + 1, plain->end());
  }
  return packet;
}

// One session pointer serves the whole batch; where a packet may start the session, call next for
// each packet instead.
std::vector<HostPacket> TestPhoneWire::take(ByteView bytes, TestPhoneCrypto* session) {
  append(bytes);
  std::vector<HostPacket> packets;
  while (auto packet = next(session)) packets.push_back(std::move(*packet));
  return packets;
}

}  // namespace quillmere
