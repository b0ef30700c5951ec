/*
 * Builds the keychain service name for the pairing items and gives items that fail to load one
 * common log wording.
 */
#include "pairing/PairingKeychainStore.h"

#include <fmt/format.h>

#include "base/SystemLog.h"

namespace quillmere {

std::string pairingKeychainService(std::string_view bundleIdentifier) {
  std::string identifier(bundleIdentifier.empty() ? kDefaultBundleIdentifier : bundleIdentifier);
  return identifier + ".pairing";
}

void logUnreadableKeychainItem(std::string_view account, const PairingStoreError& error) {
  // A decoding failure is logged with status 0, since the backend reported no error for it.
  std::string_view why = error.kind == PairingStoreError::Kind::decodingFailed ? "does not decode" : "cannot be read";
  systemLog(
      fmt::format("Keychain item {} {} ({}, status {}); left untouched.", account, why, error.detail, error.status));
}

}  // namespace quillmere
