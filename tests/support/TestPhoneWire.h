#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.h"
#include "support/TestPhoneCrypto.h"

namespace quillmere {

// One host-to-client packet as the phone reads it.
struct HostPacket {
  std::uint8_t kind = 0;
  Bytes body;
  bool sealed = false;
  // False when a sealed payload did not open (or came before the phone had a session): then
  // `kind` and `body` are empty.
  bool readable = true;

  std::string text() const { return std::string(asText(body)); }
};

// The phone's framing, written from the wire description: client frames are a 4-byte big-endian
// length and a body; host frames are a 4-byte big-endian length and a payload that is either the
// kind byte and body in clear (only kinds 11, 12 and 14) or one sealed session record of them.
class TestPhoneWire {
 public:
  static Bytes header(std::uint32_t length);
  static Bytes frame(ByteView body);
  static Bytes frame(std::string_view body) { return frame(asBytes(body)); }
  // A body sealed with the phone's session, framed.
  static Bytes sealedFrame(TestPhoneCrypto& session, std::string_view body);

  // Bytes from the host, kept until they form whole frames.
  void append(ByteView bytes);
  // The next whole packet, if one has arrived. A sealed payload is opened with `session`, which
  // must then expect exactly its sequence number.
  std::optional<HostPacket> next(TestPhoneCrypto* session);
  // append, then every whole packet in order.
  std::vector<HostPacket> take(ByteView bytes, TestPhoneCrypto* session);
  std::size_t pendingBytes() const { return buffer_.size(); }

 private:
  Bytes buffer_;
};

}  // namespace quillmere
