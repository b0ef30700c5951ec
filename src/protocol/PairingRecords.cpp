/*
 * Builds the link text of a pairing offer and fills in endpoint hints for device records that lack
 * them.
 */
#include "protocol/PairingRecords.h"

#include <cmath>

#include <fmt/format.h>

#include "base/Base64.h"

namespace quillmere {

std::optional<std::string> PairingOffer::qrPayloadURLString() const {
  double expiry = std::trunc(expiresAt.secondsSince1970);
  // 2^63 itself is not an int64; everything below it converts exactly after truncation.
  if (!std::isfinite(expiry) || expiry < -9223372036854775808.0 || expiry >= 9223372036854775808.0) {
    return std::nullopt;
  }
  // An offer without hints still gets a link, with nothing after `e=`.
  const std::string endpoint = endpointHints.empty() ? std::string() : endpointHints.front();
  return fmt::format("quillmere://p?o={}&s={}&e={}&x={}", percentEncodeQueryValue(id), percentEncodeQueryValue(secret),
                     percentEncodeQueryValue(endpoint), static_cast<std::int64_t>(expiry));
}

void PairedDevice::afterJsonRead(PairedDevice& device, const ObjectReader& r) {
  // A record that has the member keeps what was read, even an empty list; only a missing one is
  // filled.
  if (!r.has("endpointHints") && device.lastEndpoint) device.endpointHints = {*device.lastEndpoint};
}

}  // namespace quillmere
