#pragma once

// The session's lock and display state as clients learn it, and the requests that change it: a
// remote unlock (with its rate limit) and a display wake. Input from clients passes only while
// status().inputAvailable says so.
//
// Confined to the main executor. Work on the display-interaction queue comes back by posting to
// the main executor with the gate held weakly, so a gate that is gone by then does nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/SecretString.h"
#include "control/DisplayInteractionSequences.h"
#include "control/DisplayWaking.h"
#include "control/RemoteUnlocking.h"
#include "host/HostReporting.h"
#include "platform/DisplayPower.h"
#include "platform/Observation.h"
#include "platform/SessionState.h"
#include "platform/SettingsStore.h"
#include "protocol/ControlHandler.h"
#include "protocol/HostStateMessages.h"
#include "protocol/UnlockMessages.h"

namespace quillmere {

namespace control {
struct WakeDisplay;
}  // namespace control

class SessionLockGate final : public std::enable_shared_from_this<SessionLockGate>,
                              public control::Handler<control::WakeDisplay> {
  struct PassKey {};

 public:
  // What the gate tells the host around it.
  class Context : public HostReporting {
   public:
    // The published status changed.
    virtual void sessionStatusChanged() = 0;
    // Sends the status to every client.
    virtual void publishHostSessionStatus(const RemoteHostSessionStatusMessage& status) = 0;
    virtual void publishUnlockResult(const RemoteUnlockResultMessage& result) = 0;
  };

  struct Environment {
    std::shared_ptr<Executor> mainExecutor;
    Clock& clock;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<SessionState> session;
    std::shared_ptr<DisplayPower> displayPower;
    // Where wakes and unlocks run, one whole sequence at a time.
    std::shared_ptr<Executor> displayInteractionQueue;
    // Without it a wake does nothing but its clicks' pauses.
    std::function<std::shared_ptr<DisplayWaking>(std::shared_ptr<Executor> displayInteractionQueue)>
        makeDisplayWakeService;
    // Made on first use; without it an unlock ends as failed.
    std::function<std::shared_ptr<RemoteUnlocking>(std::shared_ptr<DisplayWaking>,
                                                   std::shared_ptr<Executor> displayInteractionQueue)>
        makeRemoteUnlockService;
  };

  static constexpr double kLockStateRecheckSeconds = 0.25;
  static constexpr double kUnlockAttemptWindowSeconds = 60;
  static constexpr std::size_t kMaximumUnlockAttemptsPerWindow = 5;

  static std::shared_ptr<SessionLockGate> create(Environment environment, Context& context);
  SessionLockGate(PassKey, Environment environment, Context& context);
  ~SessionLockGate();
  SessionLockGate(const SessionLockGate&) = delete;
  SessionLockGate& operator=(const SessionLockGate&) = delete;

  // The session's lock state as the session dictionary tells it, and who says it is locked;
  // unlocked when it cannot tell. Safe from any thread (the unlock sequence asks it on its queue).
  struct LockState {
    bool locked = false;
    std::optional<std::string> lockedBy;
  };
  static LockState readLockState(SessionState& session);
  static bool isScreenLocked(SessionState& session);
  // True when there are online displays and every one sleeps; false when they cannot be read.
  static bool displaysAsleep(DisplayPower& displayPower);

  const RemoteHostSessionStatusMessage& status() const { return status_; }

  // Follows the session's lock and display notifications until the gate is gone.
  void observeSession();
  // Evaluates, logs changes and publishes the status to the clients (also when unchanged).
  void evaluateLockState(std::optional<bool> lockState, std::string_view source);
  void handleScreenLockNotification(bool announcedLocked);
  void scheduleLockStateRecheck();

  void handleUnlockRequest(SecretString password, std::uint64_t sequenceNumber);
  void handleWakeDisplayRequest();
  void handle(const control::WakeDisplay&) override { handleWakeDisplayRequest(); }
  // The unlock service, made on first use and kept; none when this host has no unlock service.
  RemoteUnlocking* remoteUnlockService();

 private:
  void evaluateLockState(const LockState& lockState, std::string_view source);
  void suppressDuringWake(std::string_view source);
  void sendUnlockResult(RemoteUnlockResultMessage::Status status, std::string message, std::uint64_t sequenceNumber);
  void finishWakeDismissal();
  // Unlocks and wakes, each one whole, on the display-interaction queue; made on first use.
  DisplayInteractionSequences& displaySequences();
  // Runs `body` with the gate on the main executor, unless the gate is gone by then.
  std::function<void(std::function<void(SessionLockGate&)>)> mainHop();

  Environment env_;
  Context& context_;
  RemoteHostSessionStatusMessage status_{false, true, false, std::nullopt};
  std::shared_ptr<DisplayWaking> displayWakeService_;
  std::shared_ptr<RemoteUnlocking> remoteUnlockService_;  // made on first use
  std::shared_ptr<DisplayInteractionSequences> displaySequences_;
  // Steady-clock seconds of the unlock attempts of the last minute.
  std::vector<double> unlockAttemptTimestamps_;
  bool isRemoteUnlockInProgress_ = false;
  bool isWakeDismissInProgress_ = false;
  std::optional<TaskHandle> lockStateRecheckTask_;
  Observation screenLockedObserver_;
  Observation screenUnlockedObserver_;
  Observation displaysDidSleepObserver_;
  Observation displaysDidWakeObserver_;
};

}  // namespace quillmere
