#pragma once

// The records with which a phone is paired with the host and later proves who it is. Every date
// here is ISO-8601 whole-second UTC text; the offer has no JSON form at all, only its link text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.h"
#include "base/Json.h"
#include "base/Result.h"

namespace quillmere {

enum class QuillmereDeviceKind { iPhone, iPad, mac, unknown };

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
  static Result<LocalDeviceIdentity, DecodeError> fromJson(JsonRef json);
  Json toJson() const;
};

// The one-time offer behind the pairing QR code.
struct PairingOffer {
  std::int64_t version = 1;
  std::string id;
  std::string macDeviceID;
  std::string macDisplayName;
  std::string macHostName;
  std::string macSymbolName;
  std::vector<std::string> endpointHints;
  std::uint16_t port = 0;
  std::string secret;
  Date createdAt;
  Date expiresAt;

  bool operator==(const PairingOffer&) const = default;

  // quillmere://p?o=<id>&s=<secret>&e=<first endpoint hint>&x=<expiry, whole seconds since 1970>;
  // nothing when the expiry is not a representable number of seconds.
  std::optional<std::string> qrPayloadURLString() const;
};

struct PairingHostProfile {
  std::string macDeviceID;
  std::string macDisplayName;
  std::string macHostName;
  std::string macSymbolName;
  std::vector<std::string> endpointHints;
  std::uint16_t port = 0;

  bool operator==(const PairingHostProfile&) const = default;
  static Result<PairingHostProfile, DecodeError> fromJson(const Json& json);
  Json toJson() const;
};

struct PairingRequest {
  std::string offerID;
  LocalDeviceIdentity phoneIdentity;
  Date requestedAt;
  std::string proof;

  bool operator==(const PairingRequest&) const = default;
  static Result<PairingRequest, DecodeError> fromJson(JsonRef json);
  Json toJson() const;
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
  std::optional<std::string> lastEndpoint;
  std::vector<std::string> endpointHints;
  bool isRevoked = false;

  bool operator==(const PairedDevice&) const = default;
  // Records stored before `endpointHints` existed read it from `lastEndpoint`.
  static Result<PairedDevice, DecodeError> fromJson(const Json& json);
  Json toJson() const;
};

struct PairingResponse {
  enum class Status { accepted, rejected, expired };

  Status status = Status::rejected;
  std::optional<PairedDevice> pairedDevice;
  std::optional<PairingHostProfile> hostProfile;
  std::optional<std::string> message;

  bool operator==(const PairingResponse&) const = default;
  static Result<PairingResponse, DecodeError> fromJson(const Json& json);
  Json toJson() const;
};

template <>
struct EnumCases<PairingResponse::Status> {
  static constexpr std::array names{"accepted", "rejected", "expired"};
};

struct PairingAuthChallenge {
  std::string serverNonce;

  bool operator==(const PairingAuthChallenge&) const = default;
  static Result<PairingAuthChallenge, DecodeError> fromJson(const Json& json);
  Json toJson() const;
};

struct PairingAuthRequest {
  std::string pairID;
  std::string peerDeviceID;
  std::string nonce;
  std::string serverNonce;
  std::string proof;

  bool operator==(const PairingAuthRequest&) const = default;
  static Result<PairingAuthRequest, DecodeError> fromJson(JsonRef json);
  Json toJson() const;
};

struct PairingAuthStatus {
  enum class Status { accepted, rejected };

  Status status = Status::rejected;
  std::optional<std::string> message;

  bool operator==(const PairingAuthStatus&) const = default;
  static Result<PairingAuthStatus, DecodeError> fromJson(const Json& json);
  Json toJson() const;
};

template <>
struct EnumCases<PairingAuthStatus::Status> {
  static constexpr std::array names{"accepted", "rejected"};
};

}  // namespace quillmere
