#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/Crypto.h"
#include "protocol/SessionNetworkKind.h"

// Stateless helpers every trust decision rests on; safe to call from any thread.
namespace quillmere {

// Byte counts of the random tokens the host makes.
inline constexpr std::size_t kPairingOfferIDBytes = 8;
inline constexpr std::size_t kPairingSecretBytes = 32;
inline constexpr std::size_t kServerNonceBytes = 16;
inline constexpr std::size_t kHandoffTokenBytes = 18;

// Base64url text (no padding) of `byteCount` fresh random bytes. Nothing when the count is zero
// or the random source fails: a token is never made from anything but the source's output.
std::optional<std::string> randomBase64URLToken(std::size_t byteCount,
                                                const crypto::RandomSource& source = crypto::systemRandomBytes);

// HMAC-SHA256 keyed by the UTF-8 bytes of the secret's text as stored (not the bytes it encodes),
// as 43 characters of base64url. Should OpenSSL ever fail, the result is empty, which
// proofsMatch never accepts.
std::string hmacBase64URL(std::string_view secret, std::string_view message);

// Whether a presented proof equals the expected one, taking base64url or standard base64 (padded
// or not). Malformed text and empty proofs never match; the comparison of the decoded bytes takes
// the same time wherever they differ.
bool proofsMatch(std::string_view presented, std::string_view expected);

// The text a pairing request's proof covers, keyed by the offer's secret.
std::string pairingRequestMessage(std::string_view offerID, std::string_view phoneIdentityID);
// The text an authentication request's proof covers, keyed by the device's shared secret.
std::string authenticationMessage(std::string_view pairID, std::string_view peerDeviceID, std::string_view nonce,
                                  std::string_view serverNonce);

// The host part of an endpoint text ("host:port", "[v6]:port" or a bare IPv6 address), trimmed;
// nothing for an absent or blank text.
std::optional<std::string> endpointHost(std::optional<std::string_view> endpoint);

// The kind of network an endpoint text points into. IPv4 clients of a dual-stack listener appear
// as "::ffff:a.b.c.d" and are classed by their IPv4 address.
SessionNetworkKind networkKindForRemoteAddress(std::optional<std::string_view> endpoint);

}  // namespace quillmere
