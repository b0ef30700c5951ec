#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace quillmere {

// Text that must never outlive its use: a password typed on a phone, for example. The buffer is
// wiped whenever the value is dropped, replaced or cleared. There is deliberately no stream
// operator and no conversion to std::string; reading the text takes an explicit reveal().
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  SecretString(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  // The view is valid until this value is changed or dropped.
  std::string_view reveal() const { return {data_.get(), size_}; }
  bool empty() const { return size_ == 0; }
  void clear() noexcept;

  bool operator==(const SecretString& other) const;

 private:
  // Our own buffer rather than std::string: a moved-from short string keeps its characters in
  // place, and a growing string leaves its old buffer behind unwiped.
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace quillmere
