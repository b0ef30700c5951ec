/*
 * Computes HMAC and HKDF over SHA-256, seals and opens ChaCha20-Poly1305 messages, and supplies
 * random bytes and a comparison, through OpenSSL. The cipher object is keyed once in its
 * constructor; each message then sets a nonce, feeds the associated data, feeds the text and
 * finishes with the tag, an order the AEAD interface requires. The free sealing and opening
 * functions build such an object for a single message. A failed step ends the call with an empty
 * optional or false, and a failed constructor leaves no context, which seal and open check for.
 */
#include "pairing/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace quillmere::crypto {
namespace {

// One overload per OpenSSL type lets a single deleter serve MAC and KDF objects, so the early
// returns below free whatever was made. The algorithm is declared before its context, so the
// context is freed first.
struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
template <class T>
using Owned = std::unique_ptr<T, MacDeleter>;

// OpenSSL's lengths are ints; feeding large inputs in slices keeps any size correct.
constexpr std::size_t kSlice = std::size_t{1} << 30;

// OpenSSL may read a null pointer as "no value" even with a zero length, so empty inputs get a
// real address.
const unsigned char* nonNull(ByteView bytes) {
  // Static, so that the address stays valid after the function returns.
  static const unsigned char kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

// The parameter stores only the address, so the bytes must outlive the call that consumes it. The
// cast is needed because OpenSSL's constructor takes a mutable pointer, though input parameters
// are only read.
OSSL_PARAM octets(const char* name, ByteView bytes) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(nonNull(bytes)), bytes.size());
}

// The cipher fetched from its provider once: with the built-in getter OpenSSL looks it up again at
// every use, a third of the cost of sealing a short message.
const EVP_CIPHER* chacha20Poly1305() {
  // Set on the first call and kept for the life of the process. A failed fetch is kept as null
  // too, and later calls then take the built-in getter.
  static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return fetched ? fetched : EVP_chacha20_poly1305();
}

}  // namespace

std::optional<Sha256Digest> hmacSha256(ByteView key, ByteView message) {
  Owned<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return std::nullopt;
  Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return std::nullopt;
  // A mutable array because the parameter constructor takes a char pointer; the size 0 passed with
  // it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), nonNull(key), key.size(), params) != 1) return std::nullopt;
  // An empty message skips the loop, and the result is then the MAC of no data.
  for (std::size_t offset = 0; offset < message.size(); offset += kSlice) {
    auto slice = message.subspan(offset, std::min(kSlice, message.size() - offset));
    if (EVP_MAC_update(ctx.get(), slice.data(), slice.size()) != 1) return std::nullopt;
  }
  Sha256Digest out{};
  std::size_t written = 0;
  // A length other than 32 counts as failure, so a partly filled digest is not returned.
  if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) return std::nullopt;
  return out;
}

std::optional<SecretBytes> hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
  // HKDF numbers its output blocks with a single byte, which allows 255 blocks of 32 bytes, or
  // 8160 in all.
  if (length == 0 || length > 255 * kSha256Size) return std::nullopt;
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  // Sized for the fullest case: digest, key, salt, info and the end marker.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = octets(OSSL_KDF_PARAM_KEY, inputKeyMaterial);
  // An absent salt is the RFC's default (zeros), which equals an empty one under HMAC.
  if (!salt.empty()) *p++ = octets(OSSL_KDF_PARAM_SALT, salt);
  // Leaving out an empty info changes nothing, since info is only appended to what each expand
  // step hashes.
  if (!info.empty()) *p++ = octets(OSSL_KDF_PARAM_INFO, info);
  *p = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
  return out;
}

void ChaCha20Poly1305::ContextDeleter::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }

ChaCha20Poly1305::ChaCha20Poly1305(Mode mode, ByteView key) : mode_(mode) {
  // OpenSSL reads 32 bytes from the key pointer without knowing the view's size, so the size is
  // settled first. Returning here leaves context_ null.
  if (key.size() != kChaChaKeySize) return;
  std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(EVP_CIPHER_CTX_new());
  if (!context) return;
  // Keyed without a nonce: every message sets its own.
  int keyed = mode == Mode::seal ? EVP_EncryptInit_ex2(context.get(), chacha20Poly1305(), key.data(), nullptr, nullptr)
                                 : EVP_DecryptInit_ex2(context.get(), chacha20Poly1305(), key.data(), nullptr, nullptr);
  // Handed over only once keyed, so a context that is present has its key.
  if (keyed == 1) context_ = std::move(context);
}

bool ChaCha20Poly1305::seal(ByteView nonce, ByteView associatedData, ByteView plaintext,
                            std::span<std::uint8_t> ciphertextOut, std::span<std::uint8_t> tagOut) {
  // OpenSSL gets bare pointers for the nonce and the ciphertext, so these checks are what keep it
  // within the spans. The mode must match because the context was set up for one direction.
  if (!context_ || mode_ != Mode::seal || nonce.size() != kChaChaNonceSize ||
      ciphertextOut.size() != plaintext.size() || tagOut.size() != kPoly1305TagSize) {
    return false;
  }
  EVP_CIPHER_CTX* ctx = context_.get();
  // A new nonce alone restarts the cipher and the MAC under the same key, whatever state the
  // previous message left behind.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) return false;
  int written = 0;
  for (std::size_t offset = 0; offset < associatedData.size(); offset += kSlice) {
    auto slice = associatedData.subspan(offset, std::min(kSlice, associatedData.size() - offset));
    // A null output pointer marks the input as associated data: it enters the MAC but produces no
    // ciphertext. It has to come before the first plaintext.
    if (EVP_EncryptUpdate(ctx, nullptr, &written, slice.data(), static_cast<int>(slice.size())) != 1) return false;
  }
  std::size_t produced = 0;
  for (std::size_t offset = 0; offset < plaintext.size(); offset += kSlice) {
    auto slice = plaintext.subspan(offset, std::min(kSlice, plaintext.size() - offset));
    if (EVP_EncryptUpdate(ctx, ciphertextOut.data() + produced, &written, slice.data(),
                          static_cast<int>(slice.size())) != 1) {
      return false;
    }
    produced += static_cast<std::size_t>(written);
  }
  unsigned char finalBlock[16];
  // A stream cipher holds no bytes back, so the final step must add none and the total must equal
  // the plaintext's size. This step also completes the tag, which can be read only afterwards.
  if (EVP_EncryptFinal_ex(ctx, finalBlock, &written) != 1 || written != 0 || produced != plaintext.size()) {
    return false;
  }
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kPoly1305TagSize), tagOut.data()) == 1;
}

std::optional<Bytes> ChaCha20Poly1305::open(ByteView nonce, ByteView associatedData, ByteView ciphertext,
                                            ByteView tag) {
  if (!context_ || mode_ != Mode::open || nonce.size() != kChaChaNonceSize || tag.size() != kPoly1305TagSize) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX* ctx = context_.get();
  // As in seal; this also drops what a refused message left, its expected tag included.
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) return std::nullopt;
  int written = 0;
  for (std::size_t offset = 0; offset < associatedData.size(); offset += kSlice) {
    auto slice = associatedData.subspan(offset, std::min(kSlice, associatedData.size() - offset));
    if (EVP_DecryptUpdate(ctx, nullptr, &written, slice.data(), static_cast<int>(slice.size())) != 1) {
      return std::nullopt;
    }
  }
  // Holds unauthenticated text until the final step has checked the tag; only then is it returned.
  Bytes plaintext(ciphertext.size());
  // Plaintext that fails authentication must not outlive this call.
  auto refuse = [&plaintext]() -> std::optional<Bytes> {
    if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::nullopt;
  };
  std::size_t produced = 0;
  for (std::size_t offset = 0; offset < ciphertext.size(); offset += kSlice) {
    auto slice = ciphertext.subspan(offset, std::min(kSlice, ciphertext.size() - offset));
    if (EVP_DecryptUpdate(ctx, plaintext.data() + produced, &written, slice.data(), static_cast<int>(slice.size())) !=
        1) {
      return refuse();
    }
    produced += static_cast<std::size_t>(written);
  }
  // The expected tag must be in place before the final step, which compares it with the computed
  // one. The cast serves a control call that takes a mutable pointer but only copies from it here.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kPoly1305TagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return refuse();
  }
  unsigned char finalBlock[16];
  // A wrong tag shows up here, as does a change to the key, nonce, associated data or ciphertext.
  if (EVP_DecryptFinal_ex(ctx, finalBlock, &written) != 1 || written != 0 || produced != ciphertext.size()) {
    return refuse();
  }
  return plaintext;
}

bool chacha20Poly1305Seal(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext,
                          std::span<std::uint8_t> ciphertextOut, std::span<std::uint8_t> tagOut) {
  // A failed key set-up needs no check of its own, because seal on such an object returns false.
  return ChaCha20Poly1305(ChaCha20Poly1305::Mode::seal, key)
      .seal(nonce, associatedData, plaintext, ciphertextOut, tagOut);
}

std::optional<Bytes> chacha20Poly1305Seal(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext) {
  // A 5-byte plaintext gives a 21-byte result, ciphertext in the first 5 and tag in the last 16.
  // Both spans point into this buffer, so nothing is copied.
  Bytes out(plaintext.size() + kPoly1305TagSize);
  std::span<std::uint8_t> all(out);
  if (!chacha20Poly1305Seal(key, nonce, associatedData, plaintext, all.first(plaintext.size()),
                            all.last(kPoly1305TagSize))) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> chacha20Poly1305Open(ByteView key, ByteView nonce, ByteView associatedData, ByteView ciphertext,
                                          ByteView tag) {
  return ChaCha20Poly1305(ChaCha20Poly1305::Mode::open, key).open(nonce, associatedData, ciphertext, tag);
}

bool systemRandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes counts in int, so a larger buffer is refused before the cast could change its size.
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  // CRYPTO_memcmp takes one length for both inputs, so the sizes must agree before it runs.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillmere::crypto
