/*
 * Joins two sources for the lock state, the login manager and an optional screen locker, and
 * passes display sleep and wake events to a third. The session counts as locked when either source
 * says so. Nothing is cached here, so each query asks the sources again. The login manager must be
 * present, as only the screen locker is tested for null.
 */
#include "platform/linux/LinuxSessionState.h"

#include <memory>
#include <utility>

#include "base/SystemLog.h"

namespace quillmere {

namespace {

constexpr std::string_view kLoginManagerLock = "the login manager's LockedHint";
constexpr std::string_view kScreenLockerLock = "xscreensaver";

// A missing dictionary, a missing key and a value that is not a bool all count as not locked.
bool hintsLocked(const std::optional<std::map<std::string, SessionValue, std::less<>>>& dictionary) {
  if (!dictionary) return false;
  auto found = dictionary->find(session_keys::screenIsLocked);
  if (found == dictionary->end()) return false;
  const bool* hinted = std::get_if<bool>(&found->second);
  return hinted && *hinted;
}

}  // namespace

LinuxSessionState::LinuxSessionState(std::shared_ptr<LoginManagerSession> loginManager,
                                     std::shared_ptr<DisplaySleepMonitor> displays,
                                     std::shared_ptr<X11ScreenLockerStatus> screenLocker)
    : loginManager_(std::move(loginManager)), displays_(std::move(displays)), screenLocker_(std::move(screenLocker)) {}

std::optional<std::map<std::string, SessionValue, std::less<>>> LinuxSessionState::currentSessionDictionary() {
  auto dictionary = loginManager_->currentSessionDictionary();
  if (hintsLocked(dictionary)) {
    dictionary->insert_or_assign(std::string(session_keys::screenLockedBy), std::string(kLoginManagerLock));
    return dictionary;
  }
  // Without a locker, or without a plain true from it, the login manager's answer goes out
  // unchanged, even when it is empty.
  if (!screenLocker_ || screenLocker_->isLocked() != true) return dictionary;
  // A locker that does not tell the login manager has locked the session all the same.
  if (!dictionary) dictionary.emplace();
  systemLog("QuillmereLockState host xscreensaver says the screen is locked; the login manager's LockedHint does not");
  dictionary->insert_or_assign(std::string(session_keys::screenIsLocked), true);
  dictionary->insert_or_assign(std::string(session_keys::screenLockedBy), std::string(kScreenLockerLock));
  return dictionary;
}

bool LinuxSessionState::keysReachLockScreen() {
  // Where xscreensaver has locked, the lock screen is its own whatever the login manager says.
  if (screenLocker_ && screenLocker_->isLocked() == true) return screenLocker_->keysReachLockScreen();
  return hintsLocked(loginManager_->currentSessionDictionary());
}

Observation LinuxSessionState::observe(SessionEvent event, std::function<void()> handler) {
  if (event == SessionEvent::screensDidSleep || event == SessionEvent::screensDidWake) {
    return displays_->observe(event, std::move(handler));
  }
  // The handler is copied here because the screen locker may need it below. Both sources then hold
  // the same handler, so a lock that both report reaches it twice.
  Observation fromLoginManager = loginManager_->observe(event, handler);
  if (!screenLocker_ || (event != SessionEvent::screenLocked && event != SessionEvent::screenUnlocked)) {
    return fromLoginManager;
  }
  // std::function needs a copyable callable, so the closure shares the pair by pointer, which also
  // keeps both observations alive as long as the closure exists.
  auto both = std::make_shared<std::pair<Observation, Observation>>(std::move(fromLoginManager),
                                                                    screenLocker_->observe(event, std::move(handler)));
  return Observation([both] {
    both->first.cancel();
    both->second.cancel();
  });
}

}  // namespace quillmere
