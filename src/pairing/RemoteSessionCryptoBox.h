#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/Bytes.h"
#include "pairing/Crypto.h"
#include "pairing/SecretBytes.h"

namespace quillmere {

// The cipher of one authenticated session: ChaCha20-Poly1305 with a key, a 4-byte nonce prefix
// and a sequence counter per direction, derived by HKDF-SHA256 from the shared secret and both
// nonces. A record is the 8-byte big-endian sequence number, the ciphertext and the 16-byte tag;
// a receiver takes only the sequence number it expects next. Not thread-safe: the owner
// serialises every call. Each direction keeps one keyed cipher for the life of the box; the keys
// live only there and are wiped when the box dies. A box moved from refuses every seal and open.
class RemoteSessionCryptoBox final {
 public:
  enum class Direction { hostToClient, clientToHost };

  static constexpr std::size_t kSequenceSize = 8;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kMinimumRecordSize = kSequenceSize + kTagSize;

  // The host passes hostToClient; the phone's end of the same session passes clientToHost.
  RemoteSessionCryptoBox(Direction localDirection, std::string_view pairID, std::string_view peerDeviceID,
                         std::string_view sharedSecret, std::string_view clientNonce, std::string_view serverNonce);

  RemoteSessionCryptoBox(const RemoteSessionCryptoBox&) = delete;
  RemoteSessionCryptoBox& operator=(const RemoteSessionCryptoBox&) = delete;
  RemoteSessionCryptoBox(RemoteSessionCryptoBox&&) = default;
  RemoteSessionCryptoBox& operator=(RemoteSessionCryptoBox&&) = default;

  // The sealed record, or nothing; a failure leaves both counters as they were.
  // `reservedPrefix` zero bytes come before the record, so a caller can frame it without a copy.
  std::optional<Bytes> seal(ByteView plaintext, std::size_t reservedPrefix = 0);
  // The plaintext, or nothing when the record is refused; a refusal leaves both counters as they were.
  std::optional<Bytes> open(ByteView record);

  std::uint64_t nextOutboundSequence() const { return nextOutboundSequence_; }
  std::uint64_t nextInboundSequence() const { return nextInboundSequence_; }

  // Lets tests reach the end of the sequence space without sealing 2^64 records.
  void setSequencesForTesting(std::uint64_t nextOutbound, std::uint64_t nextInbound) {
    nextOutboundSequence_ = nextOutbound;
    nextInboundSequence_ = nextInbound;
  }

 private:
  static std::optional<std::array<std::uint8_t, 12>> nonce(ByteView prefix, std::uint64_t sequence);
  static Bytes associatedData(Direction direction, std::uint64_t sequence);

  crypto::ChaCha20Poly1305 outbound_;
  crypto::ChaCha20Poly1305 inbound_;
  SecretBytes outboundNoncePrefix_;
  SecretBytes inboundNoncePrefix_;
  Direction outboundDirection_;
  Direction inboundDirection_;
  std::uint64_t nextOutboundSequence_ = 0;
  std::uint64_t nextInboundSequence_ = 0;
};

}  // namespace quillmere
