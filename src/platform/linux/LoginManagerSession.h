#pragma once

// The login manager (org.freedesktop.login1 on the system bus) as the host uses it: whether this
// login session is locked (its LockedHint), the notifications that it locked or unlocked (the
// session's Lock and Unlock signals and changes of LockedHint), the computer waking from sleep
// (PrepareForSleep(false)), and "sleep" inhibitors, each held by the file descriptor the login
// manager hands out and released by closing it.
//
// Signals are accepted only from the bus name's owner and only for this session's object. A
// dedicated thread runs the D-Bus connection; handlers run on it. Calls are made from any thread.
// Without a login manager every read answers nothing and no notification comes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/SessionState.h"

namespace quillmere {

class LoginManagerSession final : public SessionState {
 public:
  struct Options {
    // The bus to talk on; empty means the system bus.
    std::string busAddress;
    // The login session to follow; none means the session of this process.
    std::optional<std::string> sessionID;
    // How long one call to the login manager may take.
    int callTimeoutMilliseconds = 1000;

    // The system bus, and the session named by XDG_SESSION_ID when the environment sets it.
    static Options forThisProcess();
  };

  // Connects and finds the session; isConnected() tells whether that worked.
  explicit LoginManagerSession(Options options);
  ~LoginManagerSession() override;
  LoginManagerSession(const LoginManagerSession&) = delete;
  LoginManagerSession& operator=(const LoginManagerSession&) = delete;

  bool isConnected() const;
  // The session's object path; empty when it was not found.
  const std::string& sessionObjectPath() const;

  // The lock entry (CGSSessionScreenIsLocked) holds the session's LockedHint, read afresh.
  std::optional<std::map<std::string, SessionValue, std::less<>>> currentSessionDictionary() override;
  // screenLocked, screenUnlocked and systemDidWake come from the login manager; the display
  // events never come from here.
  Observation observe(SessionEvent event, std::function<void()> handler) override;

  // Takes a "sleep" inhibitor in block mode; nothing when the login manager refuses.
  std::optional<std::uint64_t> beginSleepInhibitor(std::string_view why);
  // Releases it; an unknown id does nothing.
  void endSleepInhibitor(std::uint64_t id);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quillmere
