#pragma once

// A simulated login session: its lock state as the session dictionary reports it, and the
// notifications a desktop sends when the screen locks, the displays sleep or the computer wakes.
// Tests lock and unlock it, or change the dictionary without a notification to make the two
// disagree. Any thread may use it; handlers run on the thread that caused the event.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/SessionEventObservers.h"
#include "platform/SessionState.h"

namespace quillmere {

class SimulatedSession final : public SessionState {
 public:
  // An unlocked session whose dictionary carries the lock entry as a Boolean.
  SimulatedSession();
  ~SimulatedSession() override;
  SimulatedSession(const SimulatedSession&) = delete;
  SimulatedSession& operator=(const SimulatedSession&) = delete;

  // The lock screen comes up or goes away: the entry changes and the notification follows.
  void lock();
  void unlock();
  // The lock entry as the dictionary holds it (nothing leaves it out), without a notification.
  void setLockEntry(std::optional<SessionValue> value);
  // The lock entry follows `isLocked` from now on (a simulated lock screen's, say), as a Boolean;
  // lock(), unlock() and setLockEntry() then only send their notifications.
  void setLockSource(std::function<bool()> isLocked);
  // False: there is no session dictionary to read at all.
  void setDictionaryAvailable(bool available);
  // True while the lock entry reads as a Boolean true.
  bool isLocked() const;
  // Sends the notification without changing anything.
  void announce(SessionEvent event);
  // How many times the dictionary was read.
  std::size_t dictionaryReads() const;

  std::optional<std::map<std::string, SessionValue, std::less<>>> currentSessionDictionary() override;
  Observation observe(SessionEvent event, std::function<void()> handler) override;

 private:
  mutable std::mutex mutex_;
  std::optional<SessionValue> lockEntry_;
  std::function<bool()> lockSource_;
  bool dictionaryAvailable_ = true;
  std::size_t dictionaryReads_ = 0;
  SessionEventObservers observers_;
};

}  // namespace quillmere
