#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"
#include "base/Uuid.h"
#include "pairing/PairingKeychainStore.h"

namespace quillmere {

// The identifier under which product analytics counts this installation.
struct AnalyticsIdentity {
  std::string id;

  bool operator==(const AnalyticsIdentity&) const = default;
  static auto jsonFields() { return std::tuple{jsonField("id", &AnalyticsIdentity::id)}; }
};

struct AnalyticsIdentityStore {
  static constexpr std::string_view kAccount = "analytics-distinct-id";

  PairingKeychainStore<AnalyticsIdentity> store;

  static AnalyticsIdentityStore make(std::shared_ptr<KeychainBackend> backend, std::string service);

  // The stored identity, or a new one (saved) when none is stored. An item that exists but
  // cannot be read is left untouched and a new identity serves this run only.
  AnalyticsIdentity loadOrCreate(const UUIDSource& makeID = {}) const;
};

}  // namespace quillmere
