#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/KeychainBackend.h"

namespace quillmere {

// The keychain where no Secret Service runs: one file per item in a folder that only the owner
// may enter (0700), each file readable only by the owner (0600) and replaced atomically, so a
// crash mid-write leaves the previous value intact.
class FileKeychain final : public KeychainBackend {
 public:
  explicit FileKeychain(std::filesystem::path folder);

  Result<std::optional<Bytes>, KeychainError> load(std::string_view service, std::string_view account) override;
  Result<void, KeychainError> save(std::string_view service, std::string_view account, ByteView data) override;

  const std::filesystem::path& folder() const { return folder_; }
  // The file name of an item: both names percent-encoded, so no name can reach outside the folder.
  static std::string fileName(std::string_view service, std::string_view account);

 private:
  std::filesystem::path folder_;
};

}  // namespace quillmere
