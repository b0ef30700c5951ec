#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.h"
#include "protocol/PairingRecords.h"
#include "support/TestPhoneCrypto.h"

namespace quillmere {

// What a pairing link carries.
struct PairingLink {
  std::string offerID;
  std::string secret;
  std::string endpoint;    // empty when the host had no endpoint hint
  std::int64_t expiresAt;  // whole seconds since 1970

  bool operator==(const PairingLink&) const = default;
};

// Reads quillmere://p?o=…&s=…&e=…&x=… with exactly these four items in this order, each value
// percent-decoded; nothing for any other shape, so a change of the host's link format shows.
std::optional<PairingLink> parsePairingLink(std::string_view text);

// A phone as the host meets it: it scans a pairing link, asks to pair, keeps what the host answers,
// authenticates on later visits and holds its end of the session cipher. It builds everything from
// the wire description, never from the host's own checking code.
class TestPhone {
 public:
  enum class Proof { right, wrongSecret };

  explicit TestPhone(LocalDeviceIdentity identity = {"PHONE-7A1C", "Test iPhone", QuillmereDeviceKind::iPhone,
                                                     "iphone"});

  const LocalDeviceIdentity& identity() const { return identity_; }

  // False (and nothing remembered) when the text is not a pairing link.
  bool scan(std::string_view linkText);
  const std::optional<PairingLink>& scannedLink() const { return link_; }

  // The request for the scanned offer. A wrong proof is keyed by another secret of the same shape.
  PairingRequest pairingRequest(Date requestedAt, Proof proof = Proof::right) const;
  // Client envelope bodies, as the phone writes them on the wire.
  static std::string envelopeBody(const PairingRequest& request);
  static std::string envelopeBody(const PairingAuthRequest& request);

  // Takes the host's reply; true when it accepted and this phone now holds the pairing, whose
  // shared secret is the scanned offer's secret.
  bool completePairing(const PairingResponse& response);
  // Uses a pairing made elsewhere, for tests that start with a paired phone.
  void adoptPairing(std::string pairID, std::string sharedSecret);

  const std::optional<std::string>& pairID() const { return pairID_; }
  const std::string& sharedSecret() const { return sharedSecret_; }
  const std::optional<PairingHostProfile>& hostProfile() const { return hostProfile_; }

  // An authentication request over the server's challenge, with a fresh client nonce. A wrong
  // proof is keyed by another secret of the same shape. Needs a pairing.
  PairingAuthRequest authRequest(std::string_view serverNonce, Proof proof = Proof::right);
  // The phone's end of the session that the last authentication request opens.
  TestPhoneCrypto& beginSession();
  TestPhoneCrypto* session() { return session_ ? &*session_ : nullptr; }

  // A secret of the same length and alphabet that differs from `secret`.
  static std::string otherSecret(std::string_view secret);

 private:
  LocalDeviceIdentity identity_;
  std::optional<PairingLink> link_;
  std::optional<std::string> pairID_;
  std::string sharedSecret_;
  std::optional<PairingHostProfile> hostProfile_;
  std::optional<PairingAuthRequest> lastAuthRequest_;
  std::optional<TestPhoneCrypto> session_;
};

}  // namespace quillmere
