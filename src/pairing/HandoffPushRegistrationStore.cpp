#include "pairing/HandoffPushRegistrationStore.h"

#include <openssl/crypto.h>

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
  const std::string id(deviceID);
  // The secret it replaces or removes goes unread.
  if (auto found = mapping.find(id); found != mapping.end()) {
    OPENSSL_cleanse(found->second.secret.data(), found->second.secret.size());
  }
  if (registration) {
    mapping.insert_or_assign(id, *registration);
  } else {
    mapping.erase(id);
  }
  auto saved = store.saveItem(mapping);
  // Every phone's signing secret was read into it.
  for (auto& [id, entry] : mapping) OPENSSL_cleanse(entry.secret.data(), entry.secret.size());
  return saved;
}

Result<void, PairingStoreError> HandoffPushRegistrationStore::remove(std::string_view deviceID) const {
  return update(deviceID, std::nullopt);
}

}  // namespace quillmere
