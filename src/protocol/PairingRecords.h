/*
 * Defines the data for two exchanges. In the first, a request names an offer by id, and the
 * response can bring back the stored device and the host's profile; in the second, a challenge is
 * followed by an auth request and a status. Records with a JSON form list their members in
 * jsonFields(), each as a JSON name with a member pointer, and reading and writing work from that
 * list. A member added to a struct but not to its list still counts in `==` yet is lost in JSON.
 * Enums travel as the strings in their EnumCases tables.
 */
#pragma once

// The records with which a phone is paired with the host and later proves who it is. Every date
// here is ISO-8601 whole-second UTC text; the offer has no JSON form at all, only its link text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/Date.h"
#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"

namespace quillmere {

enum class QuillmereDeviceKind { iPhone, iPad, mac, unknown };

// The names stand in enumerator order: `mac` has value 2 and names[2] is "mac". A new kind must go
// into the same place in both lists, and no assertion here checks that.
template <>
struct EnumCases<QuillmereDeviceKind> {
  static constexpr std::array names{"iPhone", "iPad", "mac", "unknown"};
};

struct LocalDeviceIdentity {
  std::string id;
  std::string displayName;
  QuillmereDeviceKind kind = QuillmereDeviceKind::unknown;
  std::string symbolName;

  bool operator==(const LocalDeviceIdentity&) const = default;
  // This identity arrives nested inside PairingRequest, so it bears the same marker as that
  // record.
  static constexpr bool sentByClients = true;
  static auto jsonFields() {
    return std::tuple{jsonField("id", &LocalDeviceIdentity::id),
                      jsonField("displayName", &LocalDeviceIdentity::displayName),
                      jsonField("kind", &LocalDeviceIdentity::kind),
                      jsonField("symbolName", &LocalDeviceIdentity::symbolName)};
  }
};

// The one-time offer behind the pairing QR code.
struct PairingOffer {
  // Stays out of the link, which carries only the id, the secret, the first hint and the expiry.
  std::int64_t version = 1;
  std::string id;
  std::string macDeviceID;
  std::string macDisplayName;
  std::string macHostName;
  std::string macSymbolName;
  // Order matters: only the front entry goes into the link, so the endpoint a phone should use
  // belongs first.
  std::vector<std::string> endpointHints;
  std::uint16_t port = 0;
  std::string secret;
  Date createdAt;
  // The link drops any fraction of a second, so 1000.9 is written as `x=1000`.
  Date expiresAt;

  bool operator==(const PairingOffer&) const = default;

  // quillmere://p?o=<id>&s=<secret>&e=<first endpoint hint>&x=<expiry, whole seconds since 1970>;
  // nothing when the expiry is not a representable number of seconds.
  std::optional<std::string> qrPayloadURLString() const;
};

// The host's half of an offer, without its version, id, secret or dates. Unlike the offer it has a
// JSON form, so a PairingResponse can carry it.
struct PairingHostProfile {
  std::string macDeviceID;
  std::string macDisplayName;
  std::string macHostName;
  std::string macSymbolName;
  std::vector<std::string> endpointHints;
  std::uint16_t port = 0;

  bool operator==(const PairingHostProfile&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("macDeviceID", &PairingHostProfile::macDeviceID),
                      jsonField("macDisplayName", &PairingHostProfile::macDisplayName),
                      jsonField("macHostName", &PairingHostProfile::macHostName),
                      jsonField("macSymbolName", &PairingHostProfile::macSymbolName),
                      jsonField("endpointHints", &PairingHostProfile::endpointHints),
                      jsonField("port", &PairingHostProfile::port)};
  }
};

// `offerID` ties the request to a PairingOffer. Decoding only fills in the members; checking
// `proof` and the offer's expiry is left to the receiver.
struct PairingRequest {
  std::string offerID;
  LocalDeviceIdentity phoneIdentity;
  Date requestedAt;
  std::string proof;

  bool operator==(const PairingRequest&) const = default;
  static constexpr bool sentByClients = true;
  static auto jsonFields() {
    return std::tuple{jsonField("offerID", &PairingRequest::offerID),
                      jsonField("phoneIdentity", &PairingRequest::phoneIdentity),
                      jsonDateField("requestedAt", &PairingRequest::requestedAt, DateForm::iso8601),
                      jsonField("proof", &PairingRequest::proof)};
  }
};

// One paired phone or tablet as the host keeps it.
struct PairedDevice {
  std::string id;
  std::string peerDeviceID;
  std::string displayName;
  QuillmereDeviceKind kind = QuillmereDeviceKind::unknown;
  std::string symbolName;
  std::string sharedSecret;
  Date pairedAt;
  std::optional<Date> lastSeenAt;
  // Also the source for `endpointHints` when a stored record has no such member, so it must stay
  // readable under this name.
  std::optional<std::string> lastEndpoint;
  std::vector<std::string> endpointHints;
  bool isRevoked = false;

  bool operator==(const PairedDevice&) const = default;
  // Records stored before `endpointHints` existed read it from `lastEndpoint`.
  static auto jsonFields() {
    // The extra argument on `endpointHints` is the value used when the member is absent, so older
    // records still decode. For example, a record with `lastEndpoint` "a" and no hints ends up
    // with {"a"}, while one that stores [] keeps its empty list.
    return std::tuple{jsonField("id", &PairedDevice::id),
                      jsonField("peerDeviceID", &PairedDevice::peerDeviceID),
                      jsonField("displayName", &PairedDevice::displayName),
                      jsonField("kind", &PairedDevice::kind),
                      jsonField("symbolName", &PairedDevice::symbolName),
                      jsonField("sharedSecret", &PairedDevice::sharedSecret),
                      jsonDateField("pairedAt", &PairedDevice::pairedAt, DateForm::iso8601),
                      jsonDateField("lastSeenAt", &PairedDevice::lastSeenAt, DateForm::iso8601),
                      jsonField("lastEndpoint", &PairedDevice::lastEndpoint),
                      jsonField("endpointHints", &PairedDevice::endpointHints, std::vector<std::string>()),
                      jsonField("isRevoked", &PairedDevice::isRevoked)};
  }
  // Needs the fields already read, because it copies from `lastEndpoint`. The reader is passed in
  // because the finished struct cannot tell a missing list from an empty one.
  static void afterJsonRead(PairedDevice& device, const ObjectReader& r);
};

// Nothing here ties the optional members to `status`, so a reader must check that `pairedDevice`
// and `hostProfile` are present even when the status is accepted.
struct PairingResponse {
  enum class Status { accepted, rejected, expired };

  // Starts as rejected, so a response that nobody fills in grants nothing.
  Status status = Status::rejected;
  // The device's JSON fields include `sharedSecret`, so a response with a device in it holds that
  // secret in its text.
  std::optional<PairedDevice> pairedDevice;
  std::optional<PairingHostProfile> hostProfile;
  std::optional<std::string> message;

  bool operator==(const PairingResponse&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("status", &PairingResponse::status),
                      jsonField("pairedDevice", &PairingResponse::pairedDevice),
                      jsonField("hostProfile", &PairingResponse::hostProfile),
                      jsonField("message", &PairingResponse::message)};
  }
};

// Stands after the struct because a nested enum cannot be named before it. The names follow the
// enumerators' order.
template <>
struct EnumCases<PairingResponse::Status> {
  static constexpr std::array names{"accepted", "rejected", "expired"};
};

struct PairingAuthChallenge {
  std::string serverNonce;

  bool operator==(const PairingAuthChallenge&) const = default;
  static auto jsonFields() { return std::tuple{jsonField("serverNonce", &PairingAuthChallenge::serverNonce)}; }
};

// Carries a `serverNonce`, as the challenge does, beside a separate `nonce`. Decoding compares
// neither of them and does not verify `proof`.
struct PairingAuthRequest {
  std::string pairID;
  std::string peerDeviceID;
  std::string nonce;
  std::string serverNonce;
  std::string proof;

  bool operator==(const PairingAuthRequest&) const = default;
  static constexpr bool sentByClients = true;
  static auto jsonFields() {
    return std::tuple{jsonField("pairID", &PairingAuthRequest::pairID),
                      jsonField("peerDeviceID", &PairingAuthRequest::peerDeviceID),
                      jsonField("nonce", &PairingAuthRequest::nonce),
                      jsonField("serverNonce", &PairingAuthRequest::serverNonce),
                      jsonField("proof", &PairingAuthRequest::proof)};
  }
};

// Has its own Status with two outcomes; unlike PairingResponse there is no `expired`, and a
// default-made value is a rejection.
struct PairingAuthStatus {
  enum class Status { accepted, rejected };

  Status status = Status::rejected;
  std::optional<std::string> message;

  bool operator==(const PairingAuthStatus&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("status", &PairingAuthStatus::status),
                      jsonField("message", &PairingAuthStatus::message)};
  }
};

template <>
struct EnumCases<PairingAuthStatus::Status> {
  static constexpr std::array names{"accepted", "rejected"};
};

}  // namespace quillmere
