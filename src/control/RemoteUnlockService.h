#pragma once

// Types the login password at the lock screen for a client: wakes the displays, keeps them awake
// a moment, clicks the lock screen, types the password one character (grapheme cluster) at a time
// as key events carrying the character's UTF-16 units, presses Return and watches for the unlock.
//
// Each click, character and Return is posted only after the displays were woken and the session
// was found still locked, with the lock screen taking the keys, just before it, so a session that
// unlocks meanwhile (someone at the computer) receives nothing more in whatever application is in
// front, and a lock whose screen is not in front (a locker that died, a forged status) none at all.
//
// The password lives in one buffer that the running sequence holds and wipes when it ends; no log
// line, result or message tells it or its length.
//
// Threads: unlock() from any thread (the coordinator's main thread); the sequence runs and waits on
// the work queue (through its postAfter, never by sleeping); the completion runs on the main
// executor.

#include <cstdint>
#include <memory>

#include "base/Clock.h"
#include "base/Executor.h"
#include "control/DisplayWaking.h"
#include "control/RemoteUnlocking.h"
#include "platform/DisplayPower.h"
#include "platform/EventPoster.h"

namespace quillmere {

class RemoteUnlockService final : public RemoteUnlocking, public std::enable_shared_from_this<RemoteUnlockService> {
 public:
  static constexpr double wakeTimeout = 8;
  static constexpr double wakeRetryPause = 0.2;
  static constexpr double settleAfterWake = 0.5;
  static constexpr double keepAwakeSeconds = 1.8;
  static constexpr double unlockWaitBeforeTyping = 0.6;
  static constexpr double lockPollInterval = 0.3;
  static constexpr double characterPause = 0.07;
  static constexpr double pauseAfterTyping = 0.3;
  static constexpr double unlockWaitAfterReturn = 6;
  static constexpr std::uint16_t returnKey = 36;

  // `displays` locates the main display for the click; `eventSource` posts the click and keys.
  static std::shared_ptr<RemoteUnlockService> make(std::shared_ptr<DisplayWaking> displayWakeService,
                                                   std::shared_ptr<Executor> workQueue,
                                                   std::shared_ptr<Executor> mainExecutor,
                                                   std::shared_ptr<EventPoster> eventSource,
                                                   std::shared_ptr<DisplayPower> displays, const Clock& clock);
  RemoteUnlockService(const RemoteUnlockService&) = delete;
  RemoteUnlockService& operator=(const RemoteUnlockService&) = delete;

  void unlock(SecretString password, LockTest isLocked, LockScreenTest keysReachLockScreen,
              Completion completion) override;

 private:
  class Sequence;

  RemoteUnlockService(std::shared_ptr<DisplayWaking> displayWakeService, std::shared_ptr<Executor> workQueue,
                      std::shared_ptr<Executor> mainExecutor, std::shared_ptr<EventPoster> eventSource,
                      std::shared_ptr<DisplayPower> displays, const Clock& clock);

  std::shared_ptr<DisplayWaking> displayWakeService_;
  std::shared_ptr<Executor> workQueue_;
  std::shared_ptr<Executor> mainExecutor_;
  std::shared_ptr<EventPoster> eventSource_;
  std::shared_ptr<DisplayPower> displays_;
  const Clock& clock_;
};

}  // namespace quillmere
