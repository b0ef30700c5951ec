#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace quillmere {

// The phone's side of the proofs and of the session cipher, written from the wire description
// rather than from the host's classes, so that a label, field order or direction mixed up on the
// host shows as a mismatch. It shares only the low-level primitives and the label constants.
class TestPhoneCrypto {
 public:
  // The proof a phone sends in a pairing request; pass a wrong secret to make a false one.
  static std::string pairingRequestProof(std::string_view offerSecret, std::string_view offerID,
                                         std::string_view phoneIdentityID);
  // The proof a phone sends in an authentication request.
  static std::string authRequestProof(std::string_view sharedSecret, std::string_view pairID,
                                      std::string_view peerDeviceID, std::string_view nonce,
                                      std::string_view serverNonce);

  // The phone's end of one session: seals client-to-host records, opens host-to-client ones.
  TestPhoneCrypto(std::string_view pairID, std::string_view peerDeviceID, std::string_view sharedSecret,
                  std::string_view clientNonce, std::string_view serverNonce);

  // Seals the next record and advances the counter.
  Bytes seal(ByteView plaintext);
  // Seals a record under any sequence number without touching the counter, for forged,
  // replayed and out-of-order records.
  Bytes sealAt(std::uint64_t sequence, ByteView plaintext) const;
  // Opens the next host-to-client record; nothing when it does not carry the expected sequence
  // number or does not authenticate.
  std::optional<Bytes> open(ByteView record);

  std::uint64_t nextSendSequence() const { return nextSend_; }
  std::uint64_t nextReceiveSequence() const { return nextReceive_; }

  const Bytes& hostToClientKey() const { return hostToClientKey_; }
  const Bytes& clientToHostKey() const { return clientToHostKey_; }
  const Bytes& hostToClientNoncePrefix() const { return hostToClientPrefix_; }
  const Bytes& clientToHostNoncePrefix() const { return clientToHostPrefix_; }

  // The 12-byte nonce and the associated data of one record in one direction.
  Bytes nonce(bool hostToClient, std::uint64_t sequence) const;
  static Bytes associatedData(bool hostToClient, std::uint64_t sequence);

 private:
  Bytes hostToClientKey_;
  Bytes clientToHostKey_;
  Bytes hostToClientPrefix_;
  Bytes clientToHostPrefix_;
  std::uint64_t nextSend_ = 0;
  std::uint64_t nextReceive_ = 0;
};

}  // namespace quillmere
