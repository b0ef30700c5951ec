#include "protocol/PairingRecords.h"

#include <cmath>

#include <fmt/format.h>

#include "base/Base64.h"

namespace quillmere {

namespace {
constexpr DateForm kDateForm = DateForm::iso8601;
}  // namespace

Result<LocalDeviceIdentity, DecodeError> LocalDeviceIdentity::fromJson(JsonRef json) {
  ObjectReader r(json, "LocalDeviceIdentity");
  LocalDeviceIdentity v;
  v.id = r.required<std::string>("id");
  v.displayName = r.required<std::string>("displayName");
  v.kind = r.required<QuillmereDeviceKind>("kind");
  v.symbolName = r.required<std::string>("symbolName");
  return r.finish(std::move(v));
}

Json LocalDeviceIdentity::toJson() const {
  return ObjectWriter()
      .set("id", id)
      .set("displayName", displayName)
      .set("kind", kind)
      .set("symbolName", symbolName)
      .build();
}

std::optional<std::string> PairingOffer::qrPayloadURLString() const {
  double expiry = std::trunc(expiresAt.secondsSince1970);
  // 2^63 itself is not an int64; everything below it converts exactly after truncation.
  if (!std::isfinite(expiry) || expiry < -9223372036854775808.0 || expiry >= 9223372036854775808.0) {
    return std::nullopt;
  }
  const std::string endpoint = endpointHints.empty() ? std::string() : endpointHints.front();
  return fmt::format("quillmere://p?o={}&s={}&e={}&x={}", percentEncodeQueryValue(id),
                     percentEncodeQueryValue(secret), percentEncodeQueryValue(endpoint),
                     static_cast<std::int64_t>(expiry));
}

Result<PairingHostProfile, DecodeError> PairingHostProfile::fromJson(const Json& json) {
  ObjectReader r(json, "PairingHostProfile");
  PairingHostProfile v;
  v.macDeviceID = r.required<std::string>("macDeviceID");
  v.macDisplayName = r.required<std::string>("macDisplayName");
  v.macHostName = r.required<std::string>("macHostName");
  v.macSymbolName = r.required<std::string>("macSymbolName");
  v.endpointHints = r.required<std::vector<std::string>>("endpointHints");
  v.port = r.required<std::uint16_t>("port");
  return r.finish(std::move(v));
}

Json PairingHostProfile::toJson() const {
  return ObjectWriter()
      .set("macDeviceID", macDeviceID)
      .set("macDisplayName", macDisplayName)
      .set("macHostName", macHostName)
      .set("macSymbolName", macSymbolName)
      .set("endpointHints", endpointHints)
      .set("port", port)
      .build();
}

Result<PairingRequest, DecodeError> PairingRequest::fromJson(JsonRef json) {
  ObjectReader r(json, "PairingRequest");
  PairingRequest v;
  v.offerID = r.required<std::string>("offerID");
  v.phoneIdentity = r.required<LocalDeviceIdentity>("phoneIdentity");
  v.requestedAt = r.requiredDate("requestedAt", kDateForm);
  v.proof = r.required<std::string>("proof");
  return r.finish(std::move(v));
}

Json PairingRequest::toJson() const {
  return ObjectWriter()
      .set("offerID", offerID)
      .set("phoneIdentity", phoneIdentity)
      .setDate("requestedAt", requestedAt, kDateForm)
      .set("proof", proof)
      .build();
}

Result<PairedDevice, DecodeError> PairedDevice::fromJson(const Json& json) {
  ObjectReader r(json, "PairedDevice");
  PairedDevice v;
  v.id = r.required<std::string>("id");
  v.peerDeviceID = r.required<std::string>("peerDeviceID");
  v.displayName = r.required<std::string>("displayName");
  v.kind = r.required<QuillmereDeviceKind>("kind");
  v.symbolName = r.required<std::string>("symbolName");
  v.sharedSecret = r.required<std::string>("sharedSecret");
  v.pairedAt = r.requiredDate("pairedAt", kDateForm);
  v.lastSeenAt = r.optionalDate("lastSeenAt", kDateForm);
  v.lastEndpoint = r.optional<std::string>("lastEndpoint");
  if (auto hints = r.optional<std::vector<std::string>>("endpointHints")) {
    v.endpointHints = std::move(*hints);
  } else if (v.lastEndpoint) {
    v.endpointHints = {*v.lastEndpoint};
  }
  v.isRevoked = r.required<bool>("isRevoked");
  return r.finish(std::move(v));
}

Json PairedDevice::toJson() const {
  return ObjectWriter()
      .set("id", id)
      .set("peerDeviceID", peerDeviceID)
      .set("displayName", displayName)
      .set("kind", kind)
      .set("symbolName", symbolName)
      .set("sharedSecret", sharedSecret)
      .setDate("pairedAt", pairedAt, kDateForm)
      .setOptionalDate("lastSeenAt", lastSeenAt, kDateForm)
      .setOptional("lastEndpoint", lastEndpoint)
      .set("endpointHints", endpointHints)
      .set("isRevoked", isRevoked)
      .build();
}

Result<PairingResponse, DecodeError> PairingResponse::fromJson(const Json& json) {
  ObjectReader r(json, "PairingResponse");
  PairingResponse v;
  v.status = r.required<Status>("status");
  v.pairedDevice = r.optional<PairedDevice>("pairedDevice");
  v.hostProfile = r.optional<PairingHostProfile>("hostProfile");
  v.message = r.optional<std::string>("message");
  return r.finish(std::move(v));
}

Json PairingResponse::toJson() const {
  return ObjectWriter()
      .set("status", status)
      .setOptional("pairedDevice", pairedDevice)
      .setOptional("hostProfile", hostProfile)
      .setOptional("message", message)
      .build();
}

Result<PairingAuthChallenge, DecodeError> PairingAuthChallenge::fromJson(const Json& json) {
  ObjectReader r(json, "PairingAuthChallenge");
  PairingAuthChallenge v;
  v.serverNonce = r.required<std::string>("serverNonce");
  return r.finish(std::move(v));
}

Json PairingAuthChallenge::toJson() const { return ObjectWriter().set("serverNonce", serverNonce).build(); }

Result<PairingAuthRequest, DecodeError> PairingAuthRequest::fromJson(JsonRef json) {
  ObjectReader r(json, "PairingAuthRequest");
  PairingAuthRequest v;
  v.pairID = r.required<std::string>("pairID");
  v.peerDeviceID = r.required<std::string>("peerDeviceID");
  v.nonce = r.required<std::string>("nonce");
  v.serverNonce = r.required<std::string>("serverNonce");
  v.proof = r.required<std::string>("proof");
  return r.finish(std::move(v));
}

Json PairingAuthRequest::toJson() const {
  return ObjectWriter()
      .set("pairID", pairID)
      .set("peerDeviceID", peerDeviceID)
      .set("nonce", nonce)
      .set("serverNonce", serverNonce)
      .set("proof", proof)
      .build();
}

Result<PairingAuthStatus, DecodeError> PairingAuthStatus::fromJson(const Json& json) {
  ObjectReader r(json, "PairingAuthStatus");
  PairingAuthStatus v;
  v.status = r.required<Status>("status");
  v.message = r.optional<std::string>("message");
  return r.finish(std::move(v));
}

Json PairingAuthStatus::toJson() const {
  return ObjectWriter().set("status", status).setOptional("message", message).build();
}

}  // namespace quillmere
