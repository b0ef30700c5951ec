#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Uuid.h"
#include "pairing/PairingKeychainStore.h"
#include "protocol/PairingRecords.h"

namespace quillmere {

// "iPhone", "iPad", "Mac", "Device".
std::string_view genericDeviceName(QuillmereDeviceKind kind);
// "iphone", "ipad", "macbook", "questionmark.app".
std::string_view defaultSymbolName(QuillmereDeviceKind kind);

// The host's own identity, kept in one keychain item.
struct DeviceIdentityStore {
  static constexpr std::string_view kAccount = "local-device-identity";

  struct Loaded {
    LocalDeviceIdentity identity;
    // An identity is stored but could not be read: `identity` stands in for this run only, and
    // the stored one (which paired phones know) is left untouched until it can be read again.
    bool storedIdentityUnreadable = false;
    // Why it could not be read.
    std::optional<PairingStoreError> readError;
  };

  PairingKeychainStore<LocalDeviceIdentity> store;

  static DeviceIdentityStore make(std::shared_ptr<KeychainBackend> backend, std::string service);

  // The stored identity brought up to date, or a new one (saved) when none is stored.
  Loaded loadOrCreate(std::string_view displayName, QuillmereDeviceKind kind,
                      const std::optional<std::string>& symbolName, const UUIDSource& makeID = {}) const;

  static LocalDeviceIdentity reconcile(const LocalDeviceIdentity& stored, std::string_view displayName,
                                       QuillmereDeviceKind kind, const std::optional<std::string>& symbolName);
};

}  // namespace quillmere
