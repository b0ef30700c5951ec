#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <openssl/types.h>

#include "base/Bytes.h"
#include "pairing/SecretBytes.h"

// Thin wrappers over OpenSSL for the few primitives the pairing protocol uses. They report
// failure as "nothing" or false and never throw.
namespace quillmere::crypto {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kChaChaKeySize = 32;
inline constexpr std::size_t kChaChaNonceSize = 12;
inline constexpr std::size_t kPoly1305TagSize = 16;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// HMAC-SHA256 (RFC 2104). Nothing only when OpenSSL itself fails.
std::optional<Sha256Digest> hmacSha256(ByteView key, ByteView message);

// HKDF-SHA256 (RFC 5869), extract then expand, `length` bytes out (at most 255 * 32).
std::optional<SecretBytes> hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

// ChaCha20-Poly1305 (RFC 8439) under one key, either sealing or opening. The cipher context is
// keyed once and each message only sets its nonce: setting up a context costs more than sealing a
// short message. OpenSSL clears the key when the object dies. Not thread-safe. An object built
// with a key of the wrong size, or whose set-up failed, refuses every call; so does one moved from.
class ChaCha20Poly1305 final {
 public:
  enum class Mode { seal, open };

  ChaCha20Poly1305() = default;
  ChaCha20Poly1305(Mode mode, ByteView key);

  // As chacha20Poly1305Seal below; false in open mode.
  bool seal(ByteView nonce, ByteView associatedData, ByteView plaintext, std::span<std::uint8_t> ciphertextOut,
            std::span<std::uint8_t> tagOut);
  // As chacha20Poly1305Open below; nothing in seal mode. A refusal leaves the object usable.
  std::optional<Bytes> open(ByteView nonce, ByteView associatedData, ByteView ciphertext, ByteView tag);

 private:
  struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const;
  };

  std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context_;
  Mode mode_ = Mode::seal;
};

// One message under a key used once. Writes plaintext.size() bytes of ciphertext and the 16-byte tag.
// False on a key or nonce of the wrong size, output spans of the wrong size, or a cipher failure.
bool chacha20Poly1305Seal(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext,
                          std::span<std::uint8_t> ciphertextOut, std::span<std::uint8_t> tagOut);
// Ciphertext followed by the tag.
std::optional<Bytes> chacha20Poly1305Seal(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext);
// Nothing unless the tag authenticates the ciphertext and associated data under key and nonce.
std::optional<Bytes> chacha20Poly1305Open(ByteView key, ByteView nonce, ByteView associatedData, ByteView ciphertext,
                                          ByteView tag);

// Fills the whole buffer with random bytes, or returns false. Injectable so that tests can make
// the source fail; production code uses systemRandomBytes.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
// The operating system's secure generator through OpenSSL's RAND_bytes.
bool systemRandomBytes(std::span<std::uint8_t> out);

// Constant time over the common length; texts of different lengths are unequal.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace quillmere::crypto
