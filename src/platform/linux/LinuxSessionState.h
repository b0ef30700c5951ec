#pragma once

// The login session on Linux: lock state, lock notifications and system wake from the login
// manager; display sleep and wake from the displays' state (DPMS), polled.

#include <memory>

#include "platform/DisplaySleepMonitor.h"
#include "platform/SessionState.h"
#include "platform/linux/LoginManagerSession.h"

namespace quillmere {

class LinuxSessionState final : public SessionState {
 public:
  LinuxSessionState(std::shared_ptr<LoginManagerSession> loginManager, std::shared_ptr<DisplaySleepMonitor> displays);

  std::optional<std::map<std::string, SessionValue, std::less<>>> currentSessionDictionary() override;
  Observation observe(SessionEvent event, std::function<void()> handler) override;

 private:
  std::shared_ptr<LoginManagerSession> loginManager_;
  std::shared_ptr<DisplaySleepMonitor> displays_;
};

}  // namespace quillmere
