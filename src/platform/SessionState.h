#pragma once

// The login session: whether its screen is locked, and the notifications of lock, display sleep
// and system wake.
//
// Threads: any thread; handlers run on any thread, possibly before observe() returns.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/Observation.h"

namespace quillmere {

using SessionValue = std::variant<bool, std::int64_t, double, std::string>;

namespace session_keys {
// Whether the session's screen is locked; a Boolean, though readers accept a number too.
inline constexpr std::string_view screenIsLocked = "CGSSessionScreenIsLocked";
// Who says the session is locked, in words for people ("xscreensaver"); text, only while locked, and
// only where the backend has more than one source.
inline constexpr std::string_view screenLockedBy = "QuillmereScreenLockedBy";
}  // namespace session_keys

enum class SessionEvent {
  screenLocked,
  screenUnlocked,
  screensDidSleep,
  screensDidWake,
  systemDidWake,
};

class SessionState {
 public:
  virtual ~SessionState() = default;

  // The current session's facts; nothing when there is no session to ask.
  virtual std::optional<std::map<std::string, SessionValue, std::less<>>> currentSessionDictionary() = 0;

  // Calls `handler` after every such event until the observation ends.
  virtual Observation observe(SessionEvent event, std::function<void()> handler) = 0;

  // Whether keys posted now go to the lock screen of the lock the dictionary tells. True where the
  // one who says locked is the desktop's own lock screen (this default).
  virtual bool keysReachLockScreen() { return true; }
};

}  // namespace quillmere
