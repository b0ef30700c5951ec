/*
 * Edits the stored list of paired devices as a whole: each edit loads it, changes it in memory and
 * saves it back. A missing item counts as an empty list, while a load error is logged and returned
 * before the save.
 */
#include "pairing/PairedDeviceStore.h"

#include <algorithm>
#include <utility>

namespace quillmere {

void rememberEndpointHint(std::vector<std::string>& hints, std::string_view endpoint) {
  // A known endpoint keeps its place instead of moving to the front. With eight hints held, a new
  // one makes nine and the resize drops the last, which is the oldest.
  if (std::find(hints.begin(), hints.end(), endpoint) == hints.end())
    hints.insert(hints.begin(), std::string(endpoint));
  if (hints.size() > kMaxEndpointHints) hints.resize(kMaxEndpointHints);
}

PairedDeviceStore PairedDeviceStore::make(std::shared_ptr<KeychainBackend> backend, std::string service) {
  return PairedDeviceStore{{std::move(service), std::string(kAccount), std::move(backend)}};
}

Result<void, PairingStoreError> PairedDeviceStore::upsert(const PairedDevice& device) const {
  auto loaded = store.loadItem();
  if (!loaded) {
    logUnreadableKeychainItem(store.account, loaded.error());
    return fail(loaded.error());
  }
  std::vector<PairedDevice> devices = std::move(loaded.value()).value_or(std::vector<PairedDevice>{});
  // Matching on peerDeviceID as well leaves one entry per phone: pairing phone P again under id 3
  // removes its entry with id 1.
  std::erase_if(devices, [&](const PairedDevice& entry) {
    return entry.id == device.id || entry.peerDeviceID == device.peerDeviceID;
  });
  devices.push_back(device);
  if (devices.back().endpointHints.size() > kMaxEndpointHints) devices.back().endpointHints.resize(kMaxEndpointHints);
  return store.saveItem(devices);
}

Result<void, PairingStoreError> PairedDeviceStore::revoke(std::string_view deviceID) const {
  auto loaded = store.loadItem();
  if (!loaded) {
    logUnreadableKeychainItem(store.account, loaded.error());
    return fail(loaded.error());
  }
  std::vector<PairedDevice> devices = std::move(loaded.value()).value_or(std::vector<PairedDevice>{});
  for (auto& entry : devices) {
    if (entry.id == deviceID || entry.peerDeviceID == deviceID) entry.isRevoked = true;
  }
  return store.saveItem(devices);
}

}  // namespace quillmere
