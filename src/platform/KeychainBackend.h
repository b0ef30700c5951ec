#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"
#include "base/Result.h"

namespace quillmere {

// Why a keychain call failed. `status` is the backend's own code (an errno value for the file
// store, a GLib error code for the Secret Service); `message` is for the log and holds no secret.
struct KeychainError {
  std::int32_t status = 0;
  std::string message;

  bool operator==(const KeychainError&) const = default;
};

// Where the host keeps its secret items: one opaque byte value per (service, account).
// Callers rely on load telling a missing item (an empty optional) apart from one that exists but
// cannot be read (an error), so that unreadable data is never mistaken for no data.
class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;

  virtual Result<std::optional<Bytes>, KeychainError> load(std::string_view service, std::string_view account) = 0;
  // Creates the item, or replaces the value of the one item with this service and account.
  virtual Result<void, KeychainError> save(std::string_view service, std::string_view account, ByteView data) = 0;
};

}  // namespace quillmere
