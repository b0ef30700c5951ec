/*
 * Computes the phone's proofs, and encrypts and decrypts its session records. Both proofs are
 * HMAC-SHA-256 over a label and fields joined with '|'. A session derives a key and a nonce prefix
 * for each direction from the shared secret and a salt holding both nonces, so the host must use
 * the same values in the same order. Each record then takes its nonce and associated data from its
 * direction and sequence number, with separate counters for sending and receiving.
 */
#include "support/TestPhoneCrypto.h"

#include <stdexcept>

#include "base/Base64.h"
#include "pairing/Crypto.h"
#include "pairing/ProtocolLabels.h"

namespace quillmere {
namespace {

std::string proof(std::string_view secret, const std::string& message) {
  auto digest = crypto::hmacSha256(asBytes(secret), asBytes(message));
  if (!digest) throw std::runtime_error("HMAC failed");
  return base64urlEncode(*digest);
}

Bytes derive(std::string_view secret, const std::string& salt, std::string_view info, std::size_t length) {
  auto out = crypto::hkdfSha256(asBytes(secret), asBytes(salt), asBytes(info), length);
  if (!out) throw std::runtime_error("HKDF failed");
  return Bytes(out->view().begin(), out->view().end());
}

// Writes eight bytes, highest first: 258 becomes 0 0 0 0 0 0 1 2.
void appendBigEndian(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

std::string TestPhoneCrypto::pairingRequestProof(std::string_view offerSecret, std::string_view offerID,
                                                 std::string_view phoneIdentityID) {
  return proof(offerSecret, std::string(labels::kPairingRequestProof) + "|" + std::string(offerID) + "|" +
                                std::string(phoneIdentityID));
}

std::string TestPhoneCrypto::authRequestProof(std::string_view sharedSecret, std::string_view pairID,
                                              std::string_view peerDeviceID, std::string_view nonce,
                                              std::string_view serverNonce) {
  return proof(sharedSecret, std::string(labels::kAuthenticationProof) + "|" + std::string(pairID) + "|" +
                                 std::string(peerDeviceID) + "|" + std::string(nonce) + "|" + std::string(serverNonce));
}

TestPhoneCrypto::TestPhoneCrypto(std::string_view pairID, std::string_view peerDeviceID, std::string_view sharedSecret,
                                 std::string_view clientNonce, std::string_view serverNonce) {
  std::string salt = std::string(labels::kSession) + "|" + std::string(pairID) + "|" + std::string(peerDeviceID) + "|" +
                     std::string(clientNonce) + "|" + std::string(serverNonce);
  // The four outputs share secret and salt and differ by their info label, which keeps the two
  // directions' keys and prefixes apart.
  hostToClientKey_ = derive(sharedSecret, salt, labels::kHostToClientKey, 32);
  clientToHostKey_ = derive(sharedSecret, salt, labels::kClientToHostKey, 32);
  hostToClientPrefix_ = derive(sharedSecret, salt, labels::kHostToClientNoncePrefix, 4);
  clientToHostPrefix_ = derive(sharedSecret, salt, labels::kClientToHostNoncePrefix, 4);
}

Bytes TestPhoneCrypto::nonce(bool hostToClient, std::uint64_t sequence) const {
  // The 4-byte prefix and the 8-byte sequence number make up the 12 bytes the cipher takes.
  Bytes out = hostToClient ? hostToClientPrefix_ : clientToHostPrefix_;
  appendBigEndian(out, sequence);
  return out;
}

Bytes TestPhoneCrypto::associatedData(bool hostToClient, std::uint64_t sequence) {
  auto direction = hostToClient ? labels::kHostToClientDirection : labels::kClientToHostDirection;
  Bytes out = toBytes(std::string(labels::kSession) + "|" + std::string(direction) + "|");
  appendBigEndian(out, sequence);
  return out;
}

// The number is used up before sealing starts, so a throw from sealAt does not give it back.
Bytes TestPhoneCrypto::seal(ByteView plaintext) { return sealAt(nextSend_++, plaintext); }

Bytes TestPhoneCrypto::sealAt(std::uint64_t sequence, ByteView plaintext) const {
  auto sealed = crypto::chacha20Poly1305Seal(clientToHostKey_, nonce(false, sequence), associatedData(false, sequence),
                                             plaintext);
  if (!sealed) throw std::runtime_error("seal failed");
  Bytes record;
  appendBigEndian(record, sequence);
  record.insert(record.end(), sealed->begin(), sealed->end());
  return record;
}

std::optional<Bytes> TestPhoneCrypto::open(ByteView record) {
  // A record holds at least 8 bytes of sequence number and 16 of tag; a 29-byte record leaves 29 -
  // 24 = 5 bytes of ciphertext.
  if (record.size() < 24) return std::nullopt;
  std::uint64_t sequence = 0;
  for (int i = 0; i < 8; ++i) sequence = (sequence << 8) | record[i];
  // Turns away replays and gaps before any decryption.
  if (sequence != nextReceive_) return std::nullopt;
  auto plaintext = crypto::chacha20Poly1305Open(hostToClientKey_, nonce(true, sequence), associatedData(true, sequence),
                                                record.subspan(8, record.size() - 24), record.last(16));
  // The counter moves only after a record authenticates, so a forged one does not stop the genuine
  // record with that number from opening.
  if (plaintext) ++nextReceive_;
  return plaintext;
}

}  // namespace quillmere
