#include "protocol/PairingRecords.h"

#include <cmath>

#include <fmt/format.h>

#include "base/Base64.h"

namespace quillmere {

Result<LocalDeviceIdentity, DecodeError> LocalDeviceIdentity::fromJson(JsonRef json) {
  return readJsonFields<LocalDeviceIdentity>(json, "LocalDeviceIdentity");
}

Json LocalDeviceIdentity::toJson() const { return writeJsonFields(*this); }

std::optional<std::string> PairingOffer::qrPayloadURLString() const {
  double expiry = std::trunc(expiresAt.secondsSince1970);
  // 2^63 itself is not an int64; everything below it converts exactly after truncation.
  if (!std::isfinite(expiry) || expiry < -9223372036854775808.0 || expiry >= 9223372036854775808.0) {
    return std::nullopt;
  }
  const std::string endpoint = endpointHints.empty() ? std::string() : endpointHints.front();
  return fmt::format("quillmere://p?o={}&s={}&e={}&x={}", percentEncodeQueryValue(id), percentEncodeQueryValue(secret),
                     percentEncodeQueryValue(endpoint), static_cast<std::int64_t>(expiry));
}

Result<PairingHostProfile, DecodeError> PairingHostProfile::fromJson(const Json& json) {
  return readJsonFields<PairingHostProfile>(json, "PairingHostProfile");
}

Json PairingHostProfile::toJson() const { return writeJsonFields(*this); }

Result<PairingRequest, DecodeError> PairingRequest::fromJson(JsonRef json) {
  return readJsonFields<PairingRequest>(json, "PairingRequest");
}

Json PairingRequest::toJson() const { return writeJsonFields(*this); }

Result<PairedDevice, DecodeError> PairedDevice::fromJson(const Json& json) {
  return readJsonFields<PairedDevice>(json, "PairedDevice");
}

void PairedDevice::afterJsonRead(PairedDevice& device, const ObjectReader& r) {
  if (!r.has("endpointHints") && device.lastEndpoint) device.endpointHints = {*device.lastEndpoint};
}

Json PairedDevice::toJson() const { return writeJsonFields(*this); }

Result<PairingResponse, DecodeError> PairingResponse::fromJson(const Json& json) {
  return readJsonFields<PairingResponse>(json, "PairingResponse");
}

Json PairingResponse::toJson() const { return writeJsonFields(*this); }

Result<PairingAuthChallenge, DecodeError> PairingAuthChallenge::fromJson(const Json& json) {
  return readJsonFields<PairingAuthChallenge>(json, "PairingAuthChallenge");
}

Json PairingAuthChallenge::toJson() const { return writeJsonFields(*this); }

Result<PairingAuthRequest, DecodeError> PairingAuthRequest::fromJson(JsonRef json) {
  return readJsonFields<PairingAuthRequest>(json, "PairingAuthRequest");
}

Json PairingAuthRequest::toJson() const { return writeJsonFields(*this); }

Result<PairingAuthStatus, DecodeError> PairingAuthStatus::fromJson(const Json& json) {
  return readJsonFields<PairingAuthStatus>(json, "PairingAuthStatus");
}

Json PairingAuthStatus::toJson() const { return writeJsonFields(*this); }

}  // namespace quillmere
