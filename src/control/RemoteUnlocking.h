#pragma once

// Typing the login password at the lock screen for a client: wake the displays, click the lock
// screen, type the password character by character, press Return and watch whether the session
// unlocks. Whether an unlock may be attempted at all is the coordinator's decision.

#include <cstddef>
#include <functional>
#include <string>

#include "base/SecretString.h"
#include "protocol/UnlockMessages.h"

namespace quillmere {

// How one unlock sequence ended. The sequence itself ends only with unlocked, incorrectPassword,
// wakeFailed, notLocked, or failed when the lock screen does not have the keyboard; the message
// never contains the password or its length.
struct RemoteUnlockResult {
  RemoteUnlockResultMessage::Status status = RemoteUnlockResultMessage::Status::failed;
  std::string message;

  bool operator==(const RemoteUnlockResult&) const = default;
};

// The longest password an unlock types, in characters (extended grapheme clusters). Typing takes
// a fixed pause per character, so a longer one would hold the unlock for hours.
inline constexpr std::size_t maximumUnlockPasswordCharacters = 1024;

// Whether the password has more characters than an unlock types. Wipes what it converts; reads
// no further than it needs to tell.
bool isUnlockPasswordTooLong(const SecretString& password);

class RemoteUnlocking {
 public:
  // Tells whether the session is locked; called on the display-interaction queue, so it must be
  // safe from any thread.
  using LockTest = std::function<bool()>;
  // Tells whether keys posted now reach the lock screen; asked right before each click and key,
  // on the same queue.
  using LockScreenTest = std::function<bool()>;
  using Completion = std::function<void(RemoteUnlockResult)>;

  virtual ~RemoteUnlocking() = default;

  // Returns at once; the sequence runs on the display-interaction queue, holds the password until
  // it ends, and calls `completion` on the main executor.
  virtual void unlock(SecretString password, LockTest isLocked, LockScreenTest keysReachLockScreen,
                      Completion completion) = 0;
};

}  // namespace quillmere
