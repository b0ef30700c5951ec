/*
 * Holds settings in a map under one mutex and tells observers of changes through tasks posted to
 * the main executor. A write updates the map, calls didChange with the lock still held, then
 * releases it and announces. Observers live in a shared object with its own mutex, so a posted
 * task or an observation may outlast the store.
 */
#include "platform/SettingsStore.h"

#include <algorithm>

namespace quillmere {

struct BasicSettingsStore::Observers {
  std::mutex mutex;
  std::uint64_t nextID = 1;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> handlers;

  // Returns shared ownership, so a handler that erases itself stays alive until its call ends.
  std::shared_ptr<std::function<void()>> find(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto found = handlers.find(id);
    return found == handlers.end() ? nullptr : found->second;
  }
};

BasicSettingsStore::BasicSettingsStore(std::shared_ptr<Executor> mainExecutor, SettingsValues initial)
    : mainExecutor_(std::move(mainExecutor)), values_(std::move(initial)), observers_(std::make_shared<Observers>()) {}

std::optional<SettingsValue> BasicSettingsStore::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

// Storing a value equal to the old one still counts as a change and is announced.
void BasicSettingsStore::setValue(std::string_view key, SettingsValue value) {
  {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found != values_.end()) {
      found->second = std::move(value);
    } else {
      values_.emplace(std::string(key), std::move(value));
    }
    // An override of didChange must not call value, setValue, removeValue or snapshot: the mutex
    // is already held and is not recursive.
    didChange(values_);
  }
  announce();
}

void BasicSettingsStore::removeValue(std::string_view key) {
  {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return;
    values_.erase(found);
    didChange(values_);
  }
  announce();
}

Observation BasicSettingsStore::observeChanges(std::function<void()> onChange) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(observers_->mutex);
    id = observers_->nextID++;
    observers_->handlers.emplace(id, std::make_shared<std::function<void()>>(std::move(onChange)));
  }
  return Observation([weak = std::weak_ptr<Observers>(observers_), id] {
    if (auto observers = weak.lock()) {
      std::lock_guard lock(observers->mutex);
      observers->handlers.erase(id);
    }
  });
}

SettingsValues BasicSettingsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void BasicSettingsStore::didChange(const SettingsValues&) {}

void BasicSettingsStore::announce() {
  // Without an executor the values still change, but no observer is called.
  if (!mainExecutor_) return;
  mainExecutor_->post([weak = std::weak_ptr<Observers>(observers_)] {
    auto observers = weak.lock();
    if (!observers) return;
    // Ids are gathered when the task runs, not when the change was made: two writes in a row post
    // two tasks, and both may find the second value.
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(observers->mutex);
      for (const auto& [id, handler] : observers->handlers) ids.push_back(id);
    }
    // An observer may end another's observation; that one is then skipped.
    for (std::uint64_t id : ids) {
      if (auto handler = observers->find(id)) (*handler)();
    }
  });
}

}  // namespace quillmere
