#include "pairing/HandoffPushRegistrationStore.h"

#include <openssl/crypto.h>

#include <utility>

#include <fmt/format.h>

#include "base/SystemLog.h"

namespace quillmere {

namespace {

// Enough free names for an item that goes bad again and again; after that nothing is overwritten.
constexpr int kAsideNameAttempts = 20;

std::string asideAccount(std::string_view account, int attempt) {
  return attempt == 1 ? fmt::format("{}.unreadable", account) : fmt::format("{}.unreadable-{}", account, attempt);
}

// Copies the item's bytes, unchanged, to the first free account beside it, so that the item itself
// may be written anew without losing them.
Result<void, PairingStoreError> keepItemAside(const PairingKeychainStore<PushRegistrations>& store,
                                              const PairingStoreError& why) {
  auto keychainError = [](const KeychainError& error) {
    return PairingStoreError{PairingStoreError::Kind::keychain, error.status, error.message};
  };
  auto loaded = store.backend->load(store.service, store.account);
  if (!loaded) return fail(keychainError(loaded.error()));
  // Gone since it was read: nothing is left to keep.
  if (!loaded->has_value()) return {};
  Bytes& data = **loaded;
  struct Wipe {
    Bytes& data;
    ~Wipe() { OPENSSL_cleanse(data.data(), data.size()); }
  } wipe{data};

  for (int attempt = 1; attempt <= kAsideNameAttempts; ++attempt) {
    std::string account = asideAccount(store.account, attempt);
    auto existing = store.backend->load(store.service, account);
    if (!existing) return fail(keychainError(existing.error()));
    if (existing->has_value()) {
      OPENSSL_cleanse((*existing)->data(), (*existing)->size());
      continue;
    }
    if (auto saved = store.backend->save(store.service, account, data); !saved)
      return fail(keychainError(saved.error()));
    systemLog(fmt::format("Keychain item {} does not decode ({}); kept aside as {}, and phones register anew.",
                          store.account, why.detail, account));
    return {};
  }
  systemLog(
      fmt::format("Keychain item {} does not decode ({}) and no free item is left to keep it aside; left untouched.",
                  store.account, why.detail));
  return fail(why);
}

}  // namespace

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
  PushRegistrations mapping;
  if (loaded) {
    mapping = std::move(loaded.value()).value_or(PushRegistrations{});
  } else if (loaded.error().kind == PairingStoreError::Kind::decodingFailed) {
    // Bytes that never decode would refuse every phone from now on; kept aside, they still can be
    // looked at, and the phones start over.
    if (auto aside = keepItemAside(store, loaded.error()); !aside) return aside;
  } else {
    // The keychain could not be read (locked, unreachable): the item may be fine, so nothing is written.
    logUnreadableKeychainItem(store.account, loaded.error());
    return fail(loaded.error());
  }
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
