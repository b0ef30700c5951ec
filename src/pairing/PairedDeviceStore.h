#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/PairingKeychainStore.h"
#include "protocol/PairingRecords.h"

namespace quillmere {

// An endpoint text carries the phone's port, so a phone that moves around would otherwise grow
// its list without end.
inline constexpr std::size_t kMaxEndpointHints = 8;

// Puts `endpoint` first when the list does not hold it yet, then keeps the kMaxEndpointHints
// newest entries (the list is newest first).
void rememberEndpointHint(std::vector<std::string>& hints, std::string_view endpoint);

// The list of paired devices, kept in one keychain item. Both writing operations are
// read-modify-write: when the stored list exists but cannot be read they write nothing (the
// pairings must not be replaced by a list built from one change) and report the failure.
struct PairedDeviceStore {
  static constexpr std::string_view kAccount = "paired-devices";

  PairingKeychainStore<std::vector<PairedDevice>> store;

  static PairedDeviceStore make(std::shared_ptr<KeychainBackend> backend, std::string service);

  // Replaces every entry with the device's `id` or `peerDeviceID` by the device, stored last.
  Result<void, PairingStoreError> upsert(const PairedDevice& device) const;
  // Marks as revoked every entry whose `id` or `peerDeviceID` equals `deviceID`; removes none.
  Result<void, PairingStoreError> revoke(std::string_view deviceID) const;
};

}  // namespace quillmere
