/*
 * Keeps secret text in a heap buffer of exactly its length, wiped through clear() wherever a value
 * gives it up; an empty value is a null buffer with size zero.
 */
#include "base/SecretString.h"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

namespace quillmere {

SecretString::SecretString(std::string_view text) {
  if (text.empty()) return;
  data_ = std::make_unique<char[]>(text.size());
  std::memcpy(data_.get(), text.data(), text.size());
  size_ = text.size();
}

SecretString::SecretString(const SecretString& other) : SecretString(other.reveal()) {}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretString& SecretString::operator=(const SecretString& other) {
  // The copy is built first, so a failed allocation leaves the old value in place.
  if (this != &other) *this = SecretString(other);
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    // Assigning data_ alone would free the old buffer without wiping it.
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::clear() noexcept {
  if (data_) OPENSSL_cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool SecretString::operator==(const SecretString& other) const {
  // The size tests keep null buffers away from CRYPTO_memcmp, whose time does not depend on where
  // the bytes differ.
  return size_ == other.size_ && (size_ == 0 || CRYPTO_memcmp(data_.get(), other.data_.get(), size_) == 0);
}

}  // namespace quillmere
