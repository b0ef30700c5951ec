/*
 * Keeps this host's identity in one keychain item and brings it up to date when loaded. A stored
 * identity passes through reconcile, which merges in the current name, kind and symbol, and is
 * written back only if that changed it. With no item, a new identity is made and saved; with an
 * unreadable one, a new identity is returned without saving.
 */
#include "pairing/DeviceIdentityStore.h"

#include <utility>

#include "base/Utf8.h"

namespace quillmere {

std::string_view genericDeviceName(QuillmereDeviceKind kind) {
  switch (kind) {
    case QuillmereDeviceKind::iPhone:
      return "iPhone";
    case QuillmereDeviceKind::iPad:
      return "iPad";
    case QuillmereDeviceKind::mac:
      return "Mac";
    case QuillmereDeviceKind::unknown:
      break;
  }
  return "Device";
}

std::string_view defaultSymbolName(QuillmereDeviceKind kind) {
  switch (kind) {
    case QuillmereDeviceKind::iPhone:
      return "iphone";
    case QuillmereDeviceKind::iPad:
      return "ipad";
    case QuillmereDeviceKind::mac:
      return "macbook";
    case QuillmereDeviceKind::unknown:
      break;
  }
  return "questionmark.app";
}

DeviceIdentityStore DeviceIdentityStore::make(std::shared_ptr<KeychainBackend> backend, std::string service) {
  return DeviceIdentityStore{{std::move(service), std::string(kAccount), std::move(backend)}};
}

LocalDeviceIdentity DeviceIdentityStore::reconcile(const LocalDeviceIdentity& stored, std::string_view displayName,
                                                   QuillmereDeviceKind kind,
                                                   const std::optional<std::string>& symbolName) {
  std::string name = trimWhitespaceAndNewlines(displayName);
  // A blank name leaves the whole record as it was, kind and symbol included.
  if (name.empty()) return stored;
  // A generic name never replaces one the user gave this computer; a stored generic name gives
  // way to anything.
  bool replace = name != stored.displayName &&
                 (name != genericDeviceName(kind) || stored.displayName == genericDeviceName(stored.kind));
  // The id is carried over in each case. On a Mac, stored "Studio" with incoming "Mac" stays
  // "Studio", while stored "Mac" with incoming "Studio" becomes "Studio".
  return LocalDeviceIdentity{stored.id, replace ? name : stored.displayName, kind,
                             symbolName.value_or(std::string(defaultSymbolName(kind)))};
}

DeviceIdentityStore::Loaded DeviceIdentityStore::loadOrCreate(std::string_view displayName, QuillmereDeviceKind kind,
                                                              const std::optional<std::string>& symbolName,
                                                              const UUIDSource& makeID) const {
  // A lambda, so that no id is drawn when a stored identity is found.
  auto fresh = [&] {
    return LocalDeviceIdentity{makeID ? makeID() : makeUUIDString(), std::string(displayName), kind,
                               symbolName.value_or(std::string(defaultSymbolName(kind)))};
  };

  auto loaded = store.loadItem();
  if (!loaded) {
    logUnreadableKeychainItem(store.account, loaded.error());
    return Loaded{fresh(), true, loaded.error()};
  }
  if (const auto& stored = loaded.value()) {
    LocalDeviceIdentity result = reconcile(*stored, displayName, kind, symbolName);
    // The comparison spares a keychain write when nothing changed. A failed save can be ignored
    // because the next load repeats the merge.
    if (result != *stored) (void)store.saveItem(result);
    return Loaded{std::move(result), false, std::nullopt};
  }
  LocalDeviceIdentity created = fresh();
  // When this fails the next start makes another identity; nothing better can be done here.
  (void)store.saveItem(created);
  return Loaded{std::move(created), false, std::nullopt};
}

}  // namespace quillmere
