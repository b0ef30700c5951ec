#pragma once

// The login session on Linux: lock state, lock notifications and system wake from the login
// manager; display sleep and wake from the displays' state (DPMS), polled. A screen locker that
// says on the X display that it has locked (X11ScreenLockerStatus) counts as a lock too, with its
// notifications: the session is locked when either says so, and the dictionary names which one
// did. Keys reach the lock screen of the login manager's lock as the desktop's own; for the
// locker's alone, where its windows say so.

#include <memory>

#include "platform/DisplaySleepMonitor.h"
#include "platform/SessionState.h"
#include "platform/linux/LoginManagerSession.h"
#include "platform/linux/X11ScreenLockerStatus.h"

namespace quillmere {

class LinuxSessionState final : public SessionState {
 public:
  // `screenLocker` may be null: the login manager alone then tells the lock.
  LinuxSessionState(std::shared_ptr<LoginManagerSession> loginManager, std::shared_ptr<DisplaySleepMonitor> displays,
                    std::shared_ptr<X11ScreenLockerStatus> screenLocker = nullptr);

  std::optional<std::map<std::string, SessionValue, std::less<>>> currentSessionDictionary() override;
  Observation observe(SessionEvent event, std::function<void()> handler) override;
  bool keysReachLockScreen() override;

 private:
  std::shared_ptr<LoginManagerSession> loginManager_;
  std::shared_ptr<DisplaySleepMonitor> displays_;
  std::shared_ptr<X11ScreenLockerStatus> screenLocker_;
};

}  // namespace quillmere
