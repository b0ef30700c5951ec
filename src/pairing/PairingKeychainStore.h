#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"
#include "base/Json.h"
#include "base/Result.h"
#include "platform/KeychainBackend.h"

namespace quillmere {

struct PairingStoreError {
  enum class Kind { keychain, encodingFailed, decodingFailed };

  Kind kind = Kind::keychain;
  // The backend's status code, for `keychain`.
  std::int32_t status = 0;
  // For the log only; never a secret and never shown to the user.
  std::string detail;

  bool operator==(const PairingStoreError&) const = default;
};

// The identifier used when the application has none of its own.
inline constexpr std::string_view kDefaultBundleIdentifier = "com.brevon7.quillmere";

// The keychain service of every pairing item: the bundle identifier followed by ".pairing".
// The application computes it once and hands the same value to every store.
std::string pairingKeychainService(std::string_view bundleIdentifier = kDefaultBundleIdentifier);

// One keychain item holding the JSON form of a T. It keeps no copy: every load reads the
// keychain afresh and every save writes the whole value.
template <class T>
struct PairingKeychainStore {
  std::string service;
  std::string account;
  std::shared_ptr<KeychainBackend> backend;

  // None when no item exists; an error when one exists but cannot be read or decoded.
  Result<std::optional<T>, PairingStoreError> loadItem() const {
    auto loaded = backend->load(service, account);
    if (!loaded)
      return fail(PairingStoreError{PairingStoreError::Kind::keychain, loaded.error().status, loaded.error().message});
    if (!loaded->has_value()) return std::optional<T>{};
    Bytes& data = **loaded;
    auto parsed = parseJson(asText(data));
    // The items hold shared secrets; leave no copy of the raw text behind.
    OPENSSL_cleanse(data.data(), data.size());
    if (!parsed) return fail(PairingStoreError{PairingStoreError::Kind::decodingFailed, 0, parsed.error().message});
    T value{};
    std::string error;
    if (!JsonValue<T>::read(*parsed, value, error)) {
      return fail(PairingStoreError{PairingStoreError::Kind::decodingFailed, 0, error});
    }
    return std::optional<T>(std::move(value));
  }

  // Creates the item or replaces its value; on an encoding failure nothing is written.
  Result<void, PairingStoreError> saveItem(const T& value) const {
    std::string text;
    try {
      text = dumpJson(JsonValue<T>::write(value));
    } catch (const std::exception&) {
      return fail(PairingStoreError{PairingStoreError::Kind::encodingFailed, 0, "cannot encode the value"});
    } catch (const UnwritableValue&) {
      return fail(PairingStoreError{PairingStoreError::Kind::encodingFailed, 0, "cannot encode the value"});
    }
    auto saved = backend->save(service, account, asBytes(text));
    OPENSSL_cleanse(text.data(), text.size());
    if (!saved)
      return fail(PairingStoreError{PairingStoreError::Kind::keychain, saved.error().status, saved.error().message});
    return {};
  }
};

// The log line for an item that exists but could not be read, and was therefore left alone.
void logUnreadableKeychainItem(std::string_view account, const PairingStoreError& error);

}  // namespace quillmere
