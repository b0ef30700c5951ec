#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/KeychainBackend.h"

typedef struct _SecretService SecretService;

namespace quillmere {

// The desktop's keychain: items of the Secret Service (the login keyring) on the session bus,
// each found by its service and account attributes. An item in a keyring that stays locked (the
// user dismissed the unlock prompt) is an error, never a missing item.
class SecretServiceKeychain final : public KeychainBackend {
 public:
  // The schema name stored with every item, so our items are never confused with another
  // program's items that happen to use the same attribute names.
  static constexpr const char* kSchemaName = "com.brevon7.quillmere.KeychainItem";

  // The Secret Service of this process's session bus. Make one only where isAvailable() said yes:
  // without a session bus GLib would try to start one.
  SecretServiceKeychain();
  ~SecretServiceKeychain() override;
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  Result<std::optional<Bytes>, KeychainError> load(std::string_view service, std::string_view account) override;
  Result<void, KeychainError> save(std::string_view service, std::string_view account, ByteView data) override;

  // The session bus this process would use, without starting one: DBUS_SESSION_BUS_ADDRESS, or
  // the bus socket in XDG_RUNTIME_DIR when that exists; none otherwise.
  static std::optional<std::string> sessionBusAddress();
  // Whether a Secret Service answers (or can be started) on the bus at `address`, asked over a
  // connection of its own and given at most `timeoutMilliseconds` to reply.
  static bool isAvailable(const std::string& address, int timeoutMilliseconds = 5000);
  // The same for this process's session bus; false when there is none.
  static bool isAvailable();

 private:
  // The service proxy, found on first use (and again after a failure).
  Result<SecretService*, KeychainError> service();

  SecretService* service_ = nullptr;
};

}  // namespace quillmere
