#include "pairing/HandoffPushRegistrationStore.h"

#include <utility>

namespace quillmere {

HandoffPushRegistrationStore HandoffPushRegistrationStore::make(std::shared_ptr<KeychainBackend> backend,
                                                                std::string service) {
  return HandoffPushRegistrationStore{{std::move(service), std::string(kAccount), std::move(backend)}};
}

PushRegistrations HandoffPushRegistrationStore::registrations() const {
  auto loaded = store.loadItem();
  if (!loaded) {
    logUnreadableKeychainItem(store.account, loaded.error());
    return {};
  }
  return std::move(loaded.value()).value_or(PushRegistrations{});
}

Result<void, PairingStoreError> HandoffPushRegistrationStore::update(
    std::string_view deviceID, const std::optional<PushRegistration>& registration) const {
  auto loaded = store.loadItem();
  if (!loaded) {
    logUnreadableKeychainItem(store.account, loaded.error());
    return fail(loaded.error());
  }
  PushRegistrations mapping = std::move(loaded.value()).value_or(PushRegistrations{});
  if (registration) {
    mapping.insert_or_assign(std::string(deviceID), *registration);
  } else {
    mapping.erase(std::string(deviceID));
  }
  return store.saveItem(mapping);
}

Result<void, PairingStoreError> HandoffPushRegistrationStore::remove(std::string_view deviceID) const {
  return update(deviceID, std::nullopt);
}

}  // namespace quillmere
