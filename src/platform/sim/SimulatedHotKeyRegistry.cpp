/*
 * Plays the system's hot-key service: a registration passes the scripted refusals, then the
 * combinations already held, before it is stored. Key and modifiers are first reduced to one
 * normalized combination, so scripted sets and registrations compare alike. The sets and the count
 * have no lock, so calls must not overlap.
 */
#include "platform/sim/SimulatedHotKeyRegistry.h"

#include <utility>

namespace quillmere {

SimulatedHotKeyRegistry::SimulatedHotKeyRegistry(std::shared_ptr<Executor> mainExecutor)
    : registrations_(std::move(mainExecutor)) {}

SimulatedHotKeyRegistry::Combination SimulatedHotKeyRegistry::combination(std::uint32_t virtualKey,
                                                                          std::uint32_t modifiers) {
  // Bits outside the known modifiers are dropped, so requests differing in just those bits mean
  // the same combination.
  return {virtualKey, modifiers & hot_key_modifiers::all};
}

Result<HotKeyRegistry::HotKeyID, HotKeyRegistryError> SimulatedHotKeyRegistry::registerHotKey(
    std::uint32_t virtualKey, std::uint32_t modifiers, std::function<void()> action) {
  Combination wanted = combination(virtualKey, modifiers);
  // Checked first, so a scripted status wins over a combination that is also taken.
  if (auto refusal = refusals_.find(wanted); refusal != refusals_.end()) {
    return fail(HotKeyRegistryError::failed(refusal->second));
  }
  if (takenByOthers_.contains(wanted) || registrations_.holds(wanted)) {
    return fail(HotKeyRegistryError::alreadyTaken());
  }
  ++count_;
  return registrations_.add(wanted, std::move(action));
}

void SimulatedHotKeyRegistry::unregisterHotKey(HotKeyID id) {
  // The count falls only when remove reports true, since an unsigned count taken below zero would
  // wrap.
  if (registrations_.remove(id)) --count_;
}

void SimulatedHotKeyRegistry::takeByOtherApplication(std::uint32_t virtualKey, std::uint32_t modifiers) {
  takenByOthers_.insert(combination(virtualKey, modifiers));
}

void SimulatedHotKeyRegistry::releaseByOtherApplication(std::uint32_t virtualKey, std::uint32_t modifiers) {
  takenByOthers_.erase(combination(virtualKey, modifiers));
}

void SimulatedHotKeyRegistry::refuse(std::uint32_t virtualKey, std::uint32_t modifiers,
                                     std::optional<std::int32_t> status) {
  if (status) {
    refusals_[combination(virtualKey, modifiers)] = *status;
  } else {
    refusals_.erase(combination(virtualKey, modifiers));
  }
}

bool SimulatedHotKeyRegistry::press(std::uint32_t virtualKey, std::uint32_t modifiers) {
  return registrations_.press(combination(virtualKey, modifiers));
}

bool SimulatedHotKeyRegistry::isRegistered(std::uint32_t virtualKey, std::uint32_t modifiers) const {
  return registrations_.holds(combination(virtualKey, modifiers));
}

}  // namespace quillmere
