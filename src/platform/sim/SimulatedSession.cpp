#include "platform/sim/SimulatedSession.h"

#include <utility>

namespace quillmere {

struct SimulatedSession::Observers {
  std::mutex mutex;
  std::uint64_t nextID = 1;
  std::map<std::uint64_t, std::pair<SessionEvent, std::shared_ptr<std::function<void()>>>> handlers;
};

SimulatedSession::SimulatedSession() : lockEntry_(SessionValue(false)), observers_(std::make_shared<Observers>()) {}

SimulatedSession::~SimulatedSession() = default;

void SimulatedSession::lock() {
  setLockEntry(SessionValue(true));
  announce(SessionEvent::screenLocked);
}

void SimulatedSession::unlock() {
  setLockEntry(SessionValue(false));
  announce(SessionEvent::screenUnlocked);
}

void SimulatedSession::setLockEntry(std::optional<SessionValue> value) {
  std::lock_guard lock(mutex_);
  lockEntry_ = std::move(value);
}

void SimulatedSession::setDictionaryAvailable(bool available) {
  std::lock_guard lock(mutex_);
  dictionaryAvailable_ = available;
}

bool SimulatedSession::isLocked() const {
  std::lock_guard lock(mutex_);
  return lockEntry_ && std::holds_alternative<bool>(*lockEntry_) && std::get<bool>(*lockEntry_);
}

std::size_t SimulatedSession::dictionaryReads() const {
  std::lock_guard lock(mutex_);
  return dictionaryReads_;
}

std::optional<std::map<std::string, SessionValue, std::less<>>> SimulatedSession::currentSessionDictionary() {
  std::lock_guard lock(mutex_);
  ++dictionaryReads_;
  if (!dictionaryAvailable_) return std::nullopt;
  std::map<std::string, SessionValue, std::less<>> dictionary;
  if (lockEntry_) dictionary.emplace(std::string(session_keys::screenIsLocked), *lockEntry_);
  return dictionary;
}

void SimulatedSession::announce(SessionEvent event) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(observers_->mutex);
    for (const auto& [id, entry] : observers_->handlers) {
      if (entry.first == event) ids.push_back(id);
    }
  }
  for (std::uint64_t id : ids) {
    std::shared_ptr<std::function<void()>> handler;
    {
      std::lock_guard lock(observers_->mutex);
      auto found = observers_->handlers.find(id);
      if (found == observers_->handlers.end()) continue;
      handler = found->second.second;
    }
    (*handler)();
  }
}

Observation SimulatedSession::observe(SessionEvent event, std::function<void()> handler) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(observers_->mutex);
    id = observers_->nextID++;
    observers_->handlers.emplace(id, std::make_pair(event, std::make_shared<std::function<void()>>(std::move(handler))));
  }
  return Observation([weak = std::weak_ptr<Observers>(observers_), id] {
    if (auto observers = weak.lock()) {
      std::lock_guard lock(observers->mutex);
      observers->handlers.erase(id);
    }
  });
}

}  // namespace quillmere
