/*
 * Keeps a lock entry, or a callback that takes its place, and answers isLocked() and the session
 * dictionary from whichever is in force. Notifications travel separately through observers_, which
 * is used without holding mutex_.
 */
#include "platform/sim/SimulatedSession.h"

#include <utility>

namespace quillmere {

SimulatedSession::SimulatedSession() : lockEntry_(SessionValue(false)) {}

SimulatedSession::~SimulatedSession() = default;

void SimulatedSession::lock() {
  // The entry changes and mutex_ is released before the announcement, so a handler that reads the
  // session finds the new state and does not deadlock.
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

void SimulatedSession::setLockSource(std::function<bool()> isLocked) {
  std::lock_guard lock(mutex_);
  lockSource_ = std::move(isLocked);
}

void SimulatedSession::setDictionaryAvailable(bool available) {
  std::lock_guard lock(mutex_);
  dictionaryAvailable_ = available;
}

bool SimulatedSession::isLocked() const {
  std::lock_guard lock(mutex_);
  // The source runs with mutex_ held, so it must not call back into methods here that lock it.
  // Setting an empty function puts the entry back in force.
  if (lockSource_) return lockSource_();
  return lockEntry_ && std::holds_alternative<bool>(*lockEntry_) && std::get<bool>(*lockEntry_);
}

std::size_t SimulatedSession::dictionaryReads() const {
  std::lock_guard lock(mutex_);
  return dictionaryReads_;
}

std::optional<std::map<std::string, SessionValue, std::less<>>> SimulatedSession::currentSessionDictionary() {
  std::lock_guard lock(mutex_);
  // Counted even when there is no dictionary to return.
  ++dictionaryReads_;
  if (!dictionaryAvailable_) return std::nullopt;
  std::map<std::string, SessionValue, std::less<>> dictionary;
  if (lockSource_) {
    dictionary.emplace(std::string(session_keys::screenIsLocked), SessionValue(lockSource_()));
  } else if (lockEntry_) {
    // Copied in with whatever type it has; isLocked() takes a non-Boolean entry as unlocked.
    dictionary.emplace(std::string(session_keys::screenIsLocked), *lockEntry_);
  }
  return dictionary;
}

void SimulatedSession::announce(SessionEvent event) { observers_.announce(event); }

Observation SimulatedSession::observe(SessionEvent event, std::function<void()> handler) {
  return observers_.add(event, std::move(handler));
}

}  // namespace quillmere
