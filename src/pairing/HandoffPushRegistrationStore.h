#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/PairingKeychainStore.h"
#include "protocol/HandoffRecords.h"

namespace quillmere {

// The phones' push registrations, paired-device id to registration, kept in one keychain item.
// Changes are read-modify-write: when the stored mapping exists but cannot be read they write
// nothing (the other phones' registrations must survive) and report the failure.
struct HandoffPushRegistrationStore {
  static constexpr std::string_view kAccount = "handoff-push-registrations";

  PairingKeychainStore<PushRegistrations> store;

  static HandoffPushRegistrationStore make(std::shared_ptr<KeychainBackend> backend, std::string service);

  // The stored mapping; empty when there is none or it cannot be read.
  PushRegistrations registrations() const;
  // Sets the device's registration, or removes it when none is given. The mapping is written
  // also when nothing changed.
  Result<void, PairingStoreError> update(std::string_view deviceID,
                                         const std::optional<PushRegistration>& registration) const;
  Result<void, PairingStoreError> remove(std::string_view deviceID) const;
};

}  // namespace quillmere
