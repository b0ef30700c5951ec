/*
 * Builds and compares the keyed proofs of pairing and sorts a peer's endpoint text into a kind of
 * network. The message builders put a label and its fields into one text through joined(),
 * hmacBase64URL() keys such a text, and proofsMatch() decodes both proofs before comparing, so the
 * spelling of the base64 does not matter. Endpoint text goes through trimmed() and endpointHost()
 * to networkKindForRemoteAddress(), which tries loopback names, then IPv4 behind an IPv6 prefix,
 * then plain dotted IPv4, then IPv6 prefixes. No state is kept between calls.
 */
#include "pairing/PairingPrimitives.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/Base64.h"
#include "pairing/ProtocolLabels.h"

namespace quillmere {
namespace {

// White space and line breaks beyond ASCII, in UTF-8: NEL, NBSP, the other space separators and
// the line and paragraph separators.
constexpr std::array<std::string_view, 18> kWideSpaces{"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                                                       "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                                       "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                                       "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                       "\xE2\x80\xAF", "\xE2\x81\x9F"};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

// The range from tab to carriage return also takes in line feed, vertical tab and form feed. Bytes
// of multi-byte characters fall outside it, whether char is signed or not.
bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length in bytes of the single space at the front, or 0 when there is none, which is what ends
// the loop in trimmed(). A wide space is matched and removed whole, so no stray UTF-8 bytes stay
// behind.
std::size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  for (auto space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return text.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

// Each wide space starts with a UTF-8 lead byte, so in well-formed text a match at the end cannot
// cut into another character.
std::size_t trailingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.back())) return 1;
  for (auto space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return text.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

// The result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view trimmed(std::string_view text) {
  while (auto n = leadingSpaceLength(text)) text.remove_prefix(n);
  while (auto n = trailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

bool isDecimalUInt16(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // The wider type lets 65536 be read and then refused by the range check, while digits too large
  // for 32 bits make from_chars report an error. Leading zeros pass: "00080" counts as 80.
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= 65535;
}

// A decimal integer with an optional sign; out-of-range digits do not read as a number.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept '+'. A second sign, as in
  // "+-5", then fails the digit check.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The digits were read as a non-negative value, so negating cannot overflow. The price is that
  // the text of the smallest 64-bit integer is refused, since its digits alone are out of range.
  return negative ? -value : value;
}

std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // start may equal the size, after a trailing separator or for an empty text; that last round
  // finds an empty piece, adds nothing and moves start past the end. "a..b." split at '.' gives
  // "a" and "b". The pieces are views into text.
  while (start <= text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::vector<std::int64_t> dottedNumbers(std::string_view host) {
  std::vector<std::int64_t> numbers;
  for (auto piece : nonEmptyPieces(host, '.')) {
    if (auto n = parseDecimalInteger(piece)) numbers.push_back(*n);
  }
  return numbers;
}

// Callers check for four numbers first, since the first two are read by index. The numbers are
// still unbounded here, so an octet such as 256 or -1 makes the whole address unknown.
SessionNetworkKind ipv4Kind(const std::vector<std::int64_t>& octets) {
  for (auto n : octets) {
    if (n < 0 || n > 255) return SessionNetworkKind::unknown;
  }
  auto first = octets[0], second = octets[1];
  if (first == 10) return SessionNetworkKind::localNetwork;
  if (first == 127) return SessionNetworkKind::loopback;
  if (first == 169 && second == 254) return SessionNetworkKind::localNetwork;
  if (first == 172 && second >= 16 && second <= 31) return SessionNetworkKind::localNetwork;
  if (first == 192 && second == 168) return SessionNetworkKind::localNetwork;
  if (first == 100 && second >= 64 && second <= 127) return SessionNetworkKind::tailnet;
  return SessionNetworkKind::unknown;
}

std::optional<Bytes> decodeProof(std::string_view text) {
  std::string normalised(text);
  for (char& c : normalised) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Puts back the padding that base64url leaves out. A 32-byte digest is 43 characters long, 43 %
  // 4 is 3, and one '=' makes 44; text that is already padded has no remainder and stays as it is.
  if (auto remainder = normalised.size() % 4) normalised.append(4 - remainder, '=');
  return base64Decode(normalised);
}

// Yields "label|first|second" in the order given. Both ends must use the same order, or their
// proofs differ.
std::string joined(std::string_view label, std::initializer_list<std::string_view> fields) {
  std::string text(label);
  for (auto field : fields) {
    text += labels::kSeparator;
    text += field;
  }
  return text;
}

}  // namespace

std::optional<std::string> randomBase64URLToken(std::size_t byteCount, const crypto::RandomSource& source) {
  if (byteCount == 0 || !source) return std::nullopt;
  Bytes buffer(byteCount);
  // The outcome is held rather than returned at once, so that the buffer is wiped after a failure
  // too, when the source may already have filled part of it.
  bool filled = source(std::span<std::uint8_t>(buffer));
  std::optional<std::string> token;
  if (filled) token = base64urlEncode(buffer);
  // Offer secrets are made here, so their raw bytes are wiped too.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return token;
}

std::string hmacBase64URL(std::string_view secret, std::string_view message) {
  auto digest = crypto::hmacSha256(asBytes(secret), asBytes(message));
  if (!digest) return {};
  auto text = base64urlEncode(*digest);
  OPENSSL_cleanse(digest->data(), digest->size());
  return text;
}

bool proofsMatch(std::string_view presented, std::string_view expected) {
  auto presentedBytes = decodeProof(presented);
  auto expectedBytes = decodeProof(expected);
  // hmacBase64URL() reports failure as an empty text. Without the check for an empty expected
  // proof, an empty presented one could equal it.
  if (!presentedBytes || !expectedBytes || expectedBytes->empty()) return false;
  return crypto::constantTimeEqual(*presentedBytes, *expectedBytes);
}

std::string pairingRequestMessage(std::string_view offerID, std::string_view phoneIdentityID) {
  return joined(labels::kPairingRequestProof, {offerID, phoneIdentityID});
}

std::string authenticationMessage(std::string_view pairID, std::string_view peerDeviceID, std::string_view nonce,
                                  std::string_view serverNonce) {
  return joined(labels::kAuthenticationProof, {pairID, peerDeviceID, nonce, serverNonce});
}

std::optional<std::string> endpointHost(std::optional<std::string_view> endpoint) {
  if (!endpoint) return std::nullopt;
  auto text = trimmed(*endpoint);
  if (text.empty()) return std::nullopt;
  // For "[::1]:8080" the bracket closes at index 4, so the three characters "::1" are taken and
  // whatever follows the bracket is ignored. Without a closing bracket the text is handled like
  // any other.
  if (text.starts_with('[')) {
    if (auto close = text.find(']'); close != std::string_view::npos) {
      return std::string(trimmed(text.substr(1, close - 1)));
    }
  }
  auto colons = std::count(text.begin(), text.end(), ':');
  // Only a single colon can mean "host:port": "mac.local:8080" gives "mac.local". With more colons
  // the text is taken as IPv6, whose last group may look just like a port, so nothing is cut off.
  if (colons == 1) {
    auto colon = text.find(':');
    if (isDecimalUInt16(text.substr(colon + 1))) return std::string(trimmed(text.substr(0, colon)));
  }
  return std::string(trimmed(text));
}

SessionNetworkKind networkKindForRemoteAddress(std::optional<std::string_view> endpoint) {
  auto host = endpointHost(endpoint);
  if (!host) return SessionNetworkKind::unknown;
  // The comparisons below are with lower-case text, so "LOCALHOST" and "FE80::1" must be folded
  // first. This changes only the local copy.
  for (char& c : *host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (*host == "localhost" || *host == "::1") return SessionNetworkKind::loopback;

  // A bare IPv6 text keeps its port ("::ffff:192.168.1.5:50512"), so a port behind the mapped
  // address is cut off first.
  constexpr std::string_view kMappedIPv4 = "::ffff:";
  if (host->starts_with(kMappedIPv4)) {
    auto mapped = std::string_view(*host).substr(kMappedIPv4.size());
    if (auto colon = mapped.find(':'); colon != std::string_view::npos && isDecimalUInt16(mapped.substr(colon + 1))) {
      mapped = mapped.substr(0, colon);
    }
    // A colon still left means the rest is not a dotted address, so it goes on to the general
    // checks below.
    if (mapped.find(':') == std::string_view::npos) {
      if (auto numbers = dottedNumbers(mapped); numbers.size() == 4) return ipv4Kind(numbers);
    }
  }
  auto numbers = dottedNumbers(*host);
  if (numbers.size() == 4) return ipv4Kind(numbers);

  // Cuts off the zone of a scoped address: "fe80::1%en0" becomes "fe80::1". An empty host has no
  // pieces, and front() must not be called then.
  auto zonePieces = nonEmptyPieces(*host, '%');
  std::string_view address = zonePieces.empty() ? std::string_view(*host) : zonePieces.front();
  if (address == "::1") return SessionNetworkKind::loopback;
  // fe80: marks link-local addresses; fc and fd together cover the unique local block fc00::/7.
  if (address.starts_with("fe80:") || address.starts_with("fc") || address.starts_with("fd")) {
    return SessionNetworkKind::privateNetwork;
  }
  return SessionNetworkKind::unknown;
}

}  // namespace quillmere
