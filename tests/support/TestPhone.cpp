/*
 * Plays the phone's part of pairing for tests: it reads the link, builds requests with their
 * proofs and takes in the host's answers. The calls go in order: scan, pairingRequest,
 * completePairing, then authRequest and beginSession for a visit; adoptPairing can stand in for
 * the first three. Results are kept in members that later steps need, and a request or session
 * asked for too early throws std::logic_error. The scanned secret keys the pairing proof, then
 * becomes the shared secret behind the authentication proof and the session keys.
 */
#include "support/TestPhone.h"

#include <charconv>
#include <stdexcept>
#include <vector>

#include "base/Json.h"
#include "pairing/PairingPrimitives.h"
#include "protocol/RemoteClientEnvelope.h"

namespace quillmere {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
    // passes and gives 0x41, 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string require(const std::optional<std::string>& value, const char* what) {
  if (!value) throw std::logic_error(what);
  return *value;
}

}  // namespace

std::optional<PairingLink> parsePairingLink(std::string_view text) {
  constexpr std::string_view prefix = "quillmere://p?";
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());

  // Split before decoding, so a %26 inside a value becomes '&' without cutting the item in two.
  std::vector<std::string_view> items;
  while (true) {
    auto amp = text.find('&');
    items.push_back(text.substr(0, amp));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  constexpr std::string_view names[] = {"o", "s", "e", "x"};
  if (items.size() != std::size(names)) return std::nullopt;

  std::string values[4];
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The first '=' separates name and value, so later ones stay in the value.
    auto eq = items[i].find('=');
    if (eq == std::string_view::npos || items[i].substr(0, eq) != names[i]) return std::nullopt;
    auto decoded = percentDecode(items[i].substr(eq + 1));
    if (!decoded) return std::nullopt;
    values[i] = std::move(*decoded);
  }
  if (values[0].empty() || values[1].empty()) return std::nullopt;

  std::int64_t expiry = 0;
  const std::string& x = values[3];
  auto [end, error] = std::from_chars(x.data(), x.data() + x.size(), expiry);
  // The whole value must be a number: "12x" stops at 'x' and is refused, as is a number too large
  // for 64 bits.
  if (x.empty() || error != std::errc() || end != x.data() + x.size()) return std::nullopt;
  return PairingLink{values[0], values[1], values[2], expiry};
}

TestPhone::TestPhone(LocalDeviceIdentity identity) : identity_(std::move(identity)) {}

bool TestPhone::scan(std::string_view linkText) {
  auto link = parsePairingLink(linkText);
  if (!link) return false;
  link_ = std::move(link);
  return true;
}

// Changes just the first character: "Abc" gives "Bbc" and "xyz" gives "Ayz". An empty secret gives
// "A", so the result differs there too.
std::string TestPhone::otherSecret(std::string_view secret) {
  std::string other(secret);
  if (other.empty()) return "A";
  other[0] = other[0] == 'A' ? 'B' : 'A';
  return other;
}

PairingRequest TestPhone::pairingRequest(Date requestedAt, Proof proof) const {
  if (!link_) throw std::logic_error("the phone has not scanned a pairing link");
  std::string key = proof == Proof::right ? link_->secret : otherSecret(link_->secret);
  return PairingRequest{link_->offerID, identity_, requestedAt,
                        TestPhoneCrypto::pairingRequestProof(key, link_->offerID, identity_.id)};
}

std::string TestPhone::envelopeBody(const PairingRequest& request) {
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::pairingRequest;
  envelope.pairingRequest = request;
  return require(encodeJson(envelope), "cannot encode the envelope");
}

std::string TestPhone::envelopeBody(const PairingAuthRequest& request) {
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::authRequest;
  envelope.authRequest = request;
  return require(encodeJson(envelope), "cannot encode the envelope");
}

bool TestPhone::completePairing(const PairingResponse& response) {
  if (response.status != PairingResponse::Status::accepted || !response.pairedDevice || !response.hostProfile ||
      !link_) {
    return false;
  }
  if (response.pairedDevice->peerDeviceID != identity_.id) return false;
  // Nothing is stored until the checks above have passed, so a refused reply leaves an earlier
  // pairing as it was.
  pairID_ = response.pairedDevice->id;
  sharedSecret_ = link_->secret;
  hostProfile_ = response.hostProfile;
  return true;
}

void TestPhone::adoptPairing(std::string pairID, std::string sharedSecret) {
  pairID_ = std::move(pairID);
  sharedSecret_ = std::move(sharedSecret);
}

PairingAuthRequest TestPhone::authRequest(std::string_view serverNonce, Proof proof) {
  if (!pairID_) throw std::logic_error("the phone is not paired");
  PairingAuthRequest request;
  request.pairID = *pairID_;
  request.peerDeviceID = identity_.id;
  request.nonce = require(randomBase64URLToken(16), "no random bytes");
  request.serverNonce = std::string(serverNonce);
  std::string key = proof == Proof::right ? sharedSecret_ : otherSecret(sharedSecret_);
  request.proof = TestPhoneCrypto::authRequestProof(key, request.pairID, request.peerDeviceID, request.nonce,
                                                    request.serverNonce);
  // Kept for beginSession, which needs both nonces; a later request replaces it.
  lastAuthRequest_ = request;
  return request;
}

TestPhoneCrypto& TestPhone::beginSession() {
  if (!lastAuthRequest_) throw std::logic_error("the phone has not authenticated");
  const auto& request = *lastAuthRequest_;
  // Uses the real shared secret even after a wrongSecret request. emplace drops any earlier
  // session, so both record counters start at 0 again.
  session_.emplace(request.pairID, request.peerDeviceID, sharedSecret_, request.nonce, request.serverNonce);
  return *session_;
}

}  // namespace quillmere
