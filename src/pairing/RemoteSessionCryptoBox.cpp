/*
 * Seals and opens the numbered records of one session. The constructor derives a key and nonce
 * prefix for each direction and assigns them by which end this is, so that one end's outbound
 * material is the other's inbound. From then on seal() and open() each build a nonce and
 * associated data from their own direction's state and sequence number, and move their counter on
 * only after the cipher succeeds. Records must therefore be opened in the order they were sealed.
 */
#include "pairing/RemoteSessionCryptoBox.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string>

#include "pairing/Crypto.h"
#include "pairing/ProtocolLabels.h"

namespace quillmere {
namespace {

// The last sequence number is never used: counting past it would wrap to 0 and repeat a nonce.
constexpr std::uint64_t kSequenceLimit = std::numeric_limits<std::uint64_t>::max();

// Writes exactly eight bytes, lowest last, whatever the machine's byte order: 258 ends in 01 02.
void writeBigEndian(std::uint64_t value, std::uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

std::uint64_t readBigEndian(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

std::string_view directionLabel(RemoteSessionCryptoBox::Direction direction) {
  return direction == RemoteSessionCryptoBox::Direction::hostToClient ? labels::kHostToClientDirection
                                                                      : labels::kClientToHostDirection;
}

}  // namespace

RemoteSessionCryptoBox::RemoteSessionCryptoBox(Direction localDirection, std::string_view pairID,
                                               std::string_view peerDeviceID, std::string_view sharedSecret,
                                               std::string_view clientNonce, std::string_view serverNonce)
    : outboundDirection_(localDirection),
      inboundDirection_(localDirection == Direction::hostToClient ? Direction::clientToHost : Direction::hostToClient) {
  // The salt is the session label and the four parts joined by '|'. Its order does not depend on
  // localDirection, so both ends derive the same four values from the same inputs.
  std::string salt(labels::kSession);
  for (auto part : {pairID, peerDeviceID, clientNonce, serverNonce}) {
    salt += labels::kSeparator;
    salt += part;
  }
  auto derive = [&](std::string_view info, std::size_t length) {
    return crypto::hkdfSha256(asBytes(sharedSecret), asBytes(salt), asBytes(info), length);
  };
  auto hostToClientKey = derive(labels::kHostToClientKey, crypto::kChaChaKeySize);
  auto clientToHostKey = derive(labels::kClientToHostKey, crypto::kChaChaKeySize);
  auto hostToClientPrefix = derive(labels::kHostToClientNoncePrefix, 4);
  auto clientToHostPrefix = derive(labels::kClientToHostNoncePrefix, 4);
  // Should a derivation fail, the box keeps no key at all and refuses every seal and open.
  if (!hostToClientKey || !clientToHostKey || !hostToClientPrefix || !clientToHostPrefix) return;

  // The ciphers take their own copies of the keys; the derived ones are wiped on leaving.
  using Mode = crypto::ChaCha20Poly1305::Mode;
  // Only the assignment differs between the ends. Using the same key for both directions here
  // would leave each end unable to open what the other sealed.
  if (localDirection == Direction::hostToClient) {
    outbound_ = crypto::ChaCha20Poly1305(Mode::seal, hostToClientKey->view());
    outboundNoncePrefix_ = std::move(*hostToClientPrefix);
    inbound_ = crypto::ChaCha20Poly1305(Mode::open, clientToHostKey->view());
    inboundNoncePrefix_ = std::move(*clientToHostPrefix);
  } else {
    outbound_ = crypto::ChaCha20Poly1305(Mode::seal, clientToHostKey->view());
    outboundNoncePrefix_ = std::move(*clientToHostPrefix);
    inbound_ = crypto::ChaCha20Poly1305(Mode::open, hostToClientKey->view());
    inboundNoncePrefix_ = std::move(*hostToClientPrefix);
  }
}

std::optional<std::array<std::uint8_t, 12>> RemoteSessionCryptoBox::nonce(ByteView prefix, std::uint64_t sequence) {
  // This check is also what stops a box without keys: after a failed derivation or a move the
  // prefix is empty, so seal() and open() give up here before reaching the cipher.
  if (prefix.size() != 4) return std::nullopt;
  std::array<std::uint8_t, 12> out{};
  std::copy(prefix.begin(), prefix.end(), out.begin());
  writeBigEndian(sequence, out.data() + 4);
  return out;
}

// These bytes are not part of the record; the receiver rebuilds them. For the host's records they
// are "quillmere-session-v1|host-to-client|" and the eight sequence bytes, so a record presented
// under another direction or number fails its tag.
Bytes RemoteSessionCryptoBox::associatedData(Direction direction, std::uint64_t sequence) {
  std::string text(labels::kSession);
  text += labels::kSeparator;
  text += directionLabel(direction);
  text += labels::kSeparator;
  Bytes out = toBytes(text);
  out.resize(out.size() + kSequenceSize);
  writeBigEndian(sequence, out.data() + out.size() - kSequenceSize);
  return out;
}

std::optional<Bytes> RemoteSessionCryptoBox::seal(ByteView plaintext, std::size_t reservedPrefix) {
  auto sequence = nextOutboundSequence_;
  if (sequence == kSequenceLimit) return std::nullopt;
  auto recordNonce = nonce(outboundNoncePrefix_.view(), sequence);
  if (!recordNonce) return std::nullopt;
  auto aad = associatedData(outboundDirection_, sequence);

  // With 4 reserved bytes and a 10-byte plaintext this is 4 + 8 + 10 + 16 = 38 bytes: sequence at
  // 4, ciphertext at 12, tag at 22.
  Bytes record(reservedPrefix + kSequenceSize + plaintext.size() + kTagSize);
  writeBigEndian(sequence, record.data() + reservedPrefix);
  std::span<std::uint8_t> all = std::span<std::uint8_t>(record).subspan(reservedPrefix);
  if (!outbound_.seal(*recordNonce, aad, plaintext, all.subspan(kSequenceSize, plaintext.size()), all.last(kTagSize))) {
    return std::nullopt;
  }
  // A failed seal hands out no record, so its number can be used again; after a success it must
  // not be, as the nonce would repeat.
  nextOutboundSequence_ = sequence + 1;
  return record;
}

std::optional<Bytes> RemoteSessionCryptoBox::open(ByteView record) {
  // Must come before the sequence is read and the ciphertext length is worked out, as the
  // subtraction below would wrap for a shorter record. Exactly 24 bytes is a record with an empty
  // plaintext.
  if (record.size() < kMinimumRecordSize) return std::nullopt;
  auto sequence = readBigEndian(record.data());
  // Repeated, skipped and reordered records end here, before any cipher work.
  if (sequence != nextInboundSequence_ || sequence == kSequenceLimit) return std::nullopt;
  auto recordNonce = nonce(inboundNoncePrefix_.view(), sequence);
  if (!recordNonce) return std::nullopt;
  auto aad = associatedData(inboundDirection_, sequence);

  auto plaintext = inbound_.open(*recordNonce, aad, record.subspan(kSequenceSize, record.size() - kMinimumRecordSize),
                                 record.last(kTagSize));
  if (!plaintext) return std::nullopt;
  // Moves on only once the tag has verified, so a damaged record with the expected number does not
  // make the genuine one unacceptable.
  nextInboundSequence_ = sequence + 1;
  return plaintext;
}

}  // namespace quillmere
