#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/PairingKeychainStore.h"
#include "protocol/HandoffRecords.h"

namespace quillmere {

// The phones' push registrations, paired-device id to registration, kept in one keychain item.
// Changes are read-modify-write: when the keychain cannot be read they write nothing (the other
// phones' registrations must survive) and report the failure. A stored mapping that does not
// decode is copied, byte for byte, to the first free account named after this one with
// ".unreadable" (then ".unreadable-2", ...) and logged; the change then starts from an empty one.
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
