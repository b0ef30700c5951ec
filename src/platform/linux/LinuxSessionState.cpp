#include "platform/linux/LinuxSessionState.h"

#include <utility>

namespace quillmere {

LinuxSessionState::LinuxSessionState(std::shared_ptr<LoginManagerSession> loginManager,
                                     std::shared_ptr<DisplaySleepMonitor> displays)
    : loginManager_(std::move(loginManager)), displays_(std::move(displays)) {}

std::optional<std::map<std::string, SessionValue, std::less<>>> LinuxSessionState::currentSessionDictionary() {
  return loginManager_->currentSessionDictionary();
}

Observation LinuxSessionState::observe(SessionEvent event, std::function<void()> handler) {
  if (event == SessionEvent::screensDidSleep || event == SessionEvent::screensDidWake) {
    return displays_->observe(event, std::move(handler));
  }
  return loginManager_->observe(event, std::move(handler));
}

}  // namespace quillmere
