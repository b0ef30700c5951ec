/*
 * Keeps items in a map keyed by service and account, with scripted failures that load and save use
 * up before they touch the map; putRaw and raw bypass both the failures and the call counts.
 */
#include "platform/sim/MemoryKeychain.h"

namespace quillmere {

Result<std::optional<Bytes>, KeychainError> MemoryKeychain::load(std::string_view service, std::string_view account) {
  ++loadCount_;
  // The call is counted before this check, so failed loads count too. After failLoads(error, 2)
  // two loads fail and the third reads the map.
  if (loadFailures_ > 0) {
    --loadFailures_;
    return fail(*loadError_);
  }
  auto found = items_.find(Key(service, account));
  // A missing item is a success with an empty optional, not an error.
  if (found == items_.end()) return std::optional<Bytes>{};
  return std::optional<Bytes>(found->second);
}

Result<void, KeychainError> MemoryKeychain::save(std::string_view service, std::string_view account, ByteView data) {
  ++saveCount_;
  if (saveFailures_ > 0) {
    --saveFailures_;
    return fail(*saveError_);
  }
  items_[Key(service, account)] = Bytes(data.begin(), data.end());
  return {};
}

void MemoryKeychain::failLoads(KeychainError error, int count) {
  loadError_ = std::move(error);
  loadFailures_ = count;
}

void MemoryKeychain::failSaves(KeychainError error, int count) {
  saveError_ = std::move(error);
  saveFailures_ = count;
}

void MemoryKeychain::putRaw(std::string_view service, std::string_view account, Bytes data) {
  items_[Key(service, account)] = std::move(data);
}

std::optional<Bytes> MemoryKeychain::raw(std::string_view service, std::string_view account) const {
  auto found = items_.find(Key(service, account));
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

}  // namespace quillmere
