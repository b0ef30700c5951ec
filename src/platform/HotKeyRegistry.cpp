/*
 * Keeps the registered hot keys and carries each press to the main executor. A press finds the
 * identifier under the mutex, then posts a task that looks it up again before running the action.
 * Identifiers count up and are not reused, so a task left over from a removed registration cannot
 * run a newer one that holds the same combination.
 */
#include "platform/HotKeyRegistry.h"

#include <algorithm>
#include <utility>

namespace quillmere {

HotKeyRegistrations::HotKeyRegistrations(std::shared_ptr<Executor> mainExecutor)
    : mainExecutor_(std::move(mainExecutor)), state_(std::make_shared<State>()) {}

bool HotKeyRegistrations::holds(Combination combination) const {
  std::lock_guard lock(state_->mutex);
  return std::ranges::any_of(state_->entries,
                             [&](const auto& entry) { return entry.second.combination == combination; });
}

HotKeyRegistry::HotKeyID HotKeyRegistrations::add(Combination combination, std::function<void()> action) {
  std::lock_guard lock(state_->mutex);
  HotKeyRegistry::HotKeyID id = state_->nextID++;
  state_->entries.emplace(id, Entry{combination, std::move(action)});
  return id;
}

std::optional<HotKeyRegistrations::Combination> HotKeyRegistrations::remove(HotKeyRegistry::HotKeyID id) {
  // Declared before the lock so that it is destroyed after the unlock: destroying what the action
  // captured may run code that needs this mutex.
  std::function<void()> dropped;
  std::lock_guard lock(state_->mutex);
  auto found = state_->entries.find(id);
  if (found == state_->entries.end()) return std::nullopt;
  Combination combination = found->second.combination;
  dropped = std::move(found->second.action);
  state_->entries.erase(found);
  return combination;
}

bool HotKeyRegistrations::press(Combination combination) {
  std::optional<HotKeyRegistry::HotKeyID> id;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [key, entry] : state_->entries) {
      if (entry.combination == combination) id = key;
    }
  }
  if (!id) return false;
  // The registration is looked up again on the main executor: one removed meanwhile runs nothing.
  mainExecutor_->post([weakState = std::weak_ptr<State>(state_), id = *id] {
    auto state = weakState.lock();
    if (!state) return;
    std::function<void()> action;
    {
      std::lock_guard lock(state->mutex);
      auto found = state->entries.find(id);
      if (found == state->entries.end()) return;
      // Copied so that the action runs without the mutex and may add or remove registrations, its
      // own included.
      action = found->second.action;
    }
    action();
  });
  return true;
}

}  // namespace quillmere
