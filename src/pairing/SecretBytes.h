#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "base/Bytes.h"

namespace quillmere {

// Key material of a fixed size, wiped when it dies. Never reallocates, so no stray copy of the
// key is left behind in freed memory; copying is deliberately not offered.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size)
      : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}
  explicit SecretBytes(ByteView bytes) : SecretBytes(bytes.size()) {
    if (size_) std::memcpy(data_.get(), bytes.data(), size_);
  }
  ~SecretBytes() { wipe(); }

  SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      data_ = std::move(other.data_);
      size_ = other.size_;
      other.size_ = 0;
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data_.get(), size_}; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }

 private:
  void wipe() {
    if (data_) OPENSSL_cleanse(data_.get(), size_);
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace quillmere
