#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/KeychainBackend.h"

namespace quillmere {

// A keychain held in memory, for tests and the demo mode. Tests can make the next calls fail or
// put bytes into an item directly, to see how callers treat a keychain that misbehaves.
class MemoryKeychain final : public KeychainBackend {
 public:
  Result<std::optional<Bytes>, KeychainError> load(std::string_view service, std::string_view account) override;
  Result<void, KeychainError> save(std::string_view service, std::string_view account, ByteView data) override;

  // The next `count` loads (or saves) fail with `error` and change nothing.
  void failLoads(KeychainError error, int count = 1);
  void failSaves(KeychainError error, int count = 1);

  // Sets an item's bytes without going through save (for instance data that does not decode).
  void putRaw(std::string_view service, std::string_view account, Bytes data);
  std::optional<Bytes> raw(std::string_view service, std::string_view account) const;

  int loadCount() const { return loadCount_; }
  int saveCount() const { return saveCount_; }
  std::size_t itemCount() const { return items_.size(); }

 private:
  using Key = std::pair<std::string, std::string>;

  std::map<Key, Bytes> items_;
  std::optional<KeychainError> loadError_;
  int loadFailures_ = 0;
  std::optional<KeychainError> saveError_;
  int saveFailures_ = 0;
  int loadCount_ = 0;
  int saveCount_ = 0;
};

}  // namespace quillmere
