#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// The fixed texts that host and phone must share byte for byte. They are published in
// docs/PROTOCOL.md and pinned by docs/protocol-vectors.json; changing any of them breaks every
// paired phone, so a change means a new protocol version on both ends.
namespace quillmere::labels {

// Keyed proofs.
inline constexpr std::string_view kPairingRequestProof = "quillmere-pair-request-v1";
inline constexpr std::string_view kAuthenticationProof = "quillmere-auth-v1";

// Session encryption: HKDF salt and associated data, HKDF info labels, direction labels.
inline constexpr std::string_view kSession = "quillmere-session-v1";
inline constexpr std::string_view kHostToClientKey = "quillmere-key-host-to-client-v1";
inline constexpr std::string_view kClientToHostKey = "quillmere-key-client-to-host-v1";
inline constexpr std::string_view kHostToClientNoncePrefix = "quillmere-nonce-prefix-host-to-client-v1";
inline constexpr std::string_view kClientToHostNoncePrefix = "quillmere-nonce-prefix-client-to-host-v1";
inline constexpr std::string_view kHostToClientDirection = "host-to-client";
inline constexpr std::string_view kClientToHostDirection = "client-to-host";

// Fields are joined with this character, so no label may contain it.
inline constexpr char kSeparator = '|';

namespace detail {

constexpr bool isPrintableAsciiWithoutSeparator(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    if (c < 0x20 || c > 0x7E || c == kSeparator) return false;
  }
  return true;
}

template <std::size_t N>
constexpr bool pairwiseDifferent(const std::array<std::string_view, N>& labels) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (labels[i] == labels[j]) return false;
    }
  }
  return true;
}

inline constexpr std::array<std::string_view, 9>
    kAll{kPairingRequestProof,     kAuthenticationProof,   kSession,
         kHostToClientKey,         kClientToHostKey,       kHostToClientNoncePrefix,
         kClientToHostNoncePrefix, kHostToClientDirection, kClientToHostDirection};

constexpr bool allWellFormed() {
  for (auto label : kAll) {
    if (!isPrintableAsciiWithoutSeparator(label)) return false;
  }
  return true;
}

}  // namespace detail

static_assert(detail::allWellFormed(), "protocol labels must be non-empty printable ASCII without '|'");
static_assert(detail::pairwiseDifferent(std::array{kHostToClientKey, kClientToHostKey, kHostToClientNoncePrefix,
                                                   kClientToHostNoncePrefix}),
              "the four key-derivation labels must differ from one another");
static_assert(kHostToClientDirection != kClientToHostDirection, "the two direction labels must differ");
static_assert(kPairingRequestProof != kAuthenticationProof,
              "a pairing-request proof must never pass as an authentication proof");

}  // namespace quillmere::labels
