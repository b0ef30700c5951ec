/*
 * Supplies the analytics identifier for a run, reading it from one keychain item and making one
 * when that read gives none.
 */
#include "pairing/AnalyticsIdentityStore.h"

#include <utility>

namespace quillmere {

AnalyticsIdentityStore AnalyticsIdentityStore::make(std::shared_ptr<KeychainBackend> backend, std::string service) {
  return AnalyticsIdentityStore{{std::move(service), std::string(kAccount), std::move(backend)}};
}

AnalyticsIdentity AnalyticsIdentityStore::loadOrCreate(const UUIDSource& makeID) const {
  auto loaded = store.loadItem();
  if (loaded && loaded.value()) return *loaded.value();
  AnalyticsIdentity created{makeID ? makeID() : makeUUIDString()};
  if (!loaded) {
    logUnreadableKeychainItem(store.account, loaded.error());
    return created;
  }
  (void)store.saveItem(created);
  // The save's result is dropped, so a failed write still yields an id for this run.
  return created;
}

}  // namespace quillmere
