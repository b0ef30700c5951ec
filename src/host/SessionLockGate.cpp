// Lock, display and host-session status (what clients learn about whether input is possible),
// and the unlock and display-wake requests that change it.

#include "host/SessionLockGate.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/Localized.h"
#include "base/SystemLog.h"
#include "host/HostSettings.h"

namespace quillmere {

namespace {

// The pauses of the screen-saver dismissal after a wake, in seconds.
constexpr double kPauseBeforeFirstClick = 0.4;
constexpr double kPauseBeforeSecondClick = 0.25;
constexpr double kPauseBeforeRecheck = 0.2;

const char* lockGateFlagText(bool value) { return value ? "true" : "false"; }

}  // namespace

// The constructor is public for make_shared, but the private PassKey keeps outside callers on this
// path. Shared ownership is required: the callbacks take weak_from_this, which would be empty for
// a gate held any other way.
std::shared_ptr<SessionLockGate> SessionLockGate::create(Environment environment, Context& context) {
  return std::make_shared<SessionLockGate>(PassKey{}, std::move(environment), context);
}

SessionLockGate::SessionLockGate(PassKey, Environment environment, Context& context)
    : env_(std::move(environment)), context_(context) {
  // Made up front because wakes use it directly and the unlock service is later built on the same
  // instance. It stays null when the environment has no factory.
  if (env_.makeDisplayWakeService) displayWakeService_ = env_.makeDisplayWakeService(env_.displayInteractionQueue);
}

// Ends the pending recheck and the four observations with the gate. Closures already posted find
// their weak pointer empty and leave the gate alone.
SessionLockGate::~SessionLockGate() {
  if (lockStateRecheckTask_) lockStateRecheckTask_->cancel();
  screenLockedObserver_.cancel();
  screenUnlockedObserver_.cancel();
  displaysDidSleepObserver_.cancel();
  displaysDidWakeObserver_.cancel();
}

// The returned function holds the executor and a weak pointer, not the gate itself, so the
// display-interaction queue can keep and call it after the gate is gone.
std::function<void(std::function<void(SessionLockGate&)>)> SessionLockGate::mainHop() {
  return [weak = weak_from_this(), main = env_.mainExecutor](std::function<void(SessionLockGate&)> body) {
    main->post([weak, body = std::move(body)] {
      if (auto self = weak.lock()) body(*self);
    });
  };
}

bool SessionLockGate::isScreenLocked(SessionState& session) { return readLockState(session).locked; }

SessionLockGate::LockState SessionLockGate::readLockState(SessionState& session) {
  auto dictionary = session.currentSessionDictionary();
  // Points into the local dictionary, so it is valid only until this function returns.
  const SessionValue* entry = nullptr;
  std::optional<std::string> lockedBy;
  if (dictionary) {
    auto found = dictionary->find(session_keys::screenIsLocked);
    if (found != dictionary->end()) entry = &found->second;
    auto source = dictionary->find(session_keys::screenLockedBy);
    if (source != dictionary->end()) {
      if (const std::string* text = std::get_if<std::string>(&source->second)) lockedBy = *text;
    }
  }
  if (!entry) {
    systemLog("QuillmereLockState host lock state missing from the session");
    return {false, std::nullopt};
  }
  const std::string by = lockedBy ? fmt::format(" lockedBy={}", *lockedBy) : std::string();
  // The entry may be a bool, an integer or a floating-point number. Any number other than zero
  // means locked, so 1 and -1 both lock and 0 does not. The locker's name is returned only with a
  // locked state, so a name left beside a false entry is not reported.
  if (const bool* value = std::get_if<bool>(entry)) {
    systemLog(fmt::format("QuillmereLockState host lock state bool={}{}", lockGateFlagText(*value), by));
    return {*value, *value ? lockedBy : std::nullopt};
  }
  if (const std::int64_t* value = std::get_if<std::int64_t>(entry)) {
    systemLog(fmt::format("QuillmereLockState host lock state number={}{}", *value, by));
    return {*value != 0, *value != 0 ? lockedBy : std::nullopt};
  }
  if (const double* value = std::get_if<double>(entry)) {
    systemLog(fmt::format("QuillmereLockState host lock state number={}{}", *value, by));
    return {*value != 0, *value != 0 ? lockedBy : std::nullopt};
  }
  // Text is logged but not interpreted: even "1" stored as text reads as unlocked.
  const std::string& value = std::get<std::string>(*entry);
  systemLog(fmt::format("QuillmereLockState host lock state unsupported value type=text value={}", value));
  return {false, std::nullopt};
}

bool SessionLockGate::displaysAsleep(DisplayPower& displayPower) {
  auto displays = displayPower.onlineDisplays();
  // An empty list has to be caught here, since the loop below would find no display awake and
  // report sleep. With two displays, one asleep and one awake, the answer is false.
  if (!displays || displays->empty()) return false;
  for (const auto& display : *displays) {
    if (!display.isAsleep) return false;
  }
  return true;
}

void SessionLockGate::observeSession() {
  // The line that a notification arrived is written even when the gate is gone by then.
  auto lockNotification = [weak = weak_from_this(), main = env_.mainExecutor](bool locked) {
    main->post([weak, locked] {
      systemLog(locked ? "QuillmereLockState host received screen locked notification"
                       : "QuillmereLockState host received screen unlocked notification");
      if (auto self = weak.lock()) self->handleScreenLockNotification(locked);
    });
  };
  auto& session = *env_.session;
  screenLockedObserver_ = session.observe(SessionEvent::screenLocked, [lockNotification] { lockNotification(true); });
  screenUnlockedObserver_ = session.observe(SessionEvent::screenUnlocked,
                                            [lockNotification] { lockNotification(false); });
  // Display events carry no lock state of their own, so they pass nullopt and the session is read
  // when the posted call runs on the main executor.
  auto evaluate = [hop = mainHop()] {
    hop([](SessionLockGate& gate) { gate.evaluateLockState(std::nullopt, "session lock state"); });
  };
  displaysDidSleepObserver_ = session.observe(SessionEvent::screensDidSleep, evaluate);
  displaysDidWakeObserver_ = session.observe(SessionEvent::screensDidWake, evaluate);
}

// A state handed in by the caller is used as it is, without the name of a locker. Otherwise the
// session is read, but only after the wake check, so a suppressed evaluation costs no read.
void SessionLockGate::evaluateLockState(std::optional<bool> lockState, std::string_view source) {
  if (lockState) return evaluateLockState(LockState{*lockState, std::nullopt}, source);
  if (isWakeDismissInProgress_) return suppressDuringWake(source);
  evaluateLockState(readLockState(*env_.session), source);
}

void SessionLockGate::suppressDuringWake(std::string_view source) {
  systemLog(fmt::format("QuillmereWake host suppressing lock-state publish during wake/dismiss source={}", source));
}

void SessionLockGate::evaluateLockState(const LockState& lockState, std::string_view source) {
  // Checked here too because the lock notifications and callers with a known state reach this
  // overload without passing the check above.
  if (isWakeDismissInProgress_) return suppressDuringWake(source);
  // A copy, because status_ is overwritten before the comparisons that choose the log entries.
  const RemoteHostSessionStatusMessage old = status_;
  const bool locked = lockState.locked;
  const bool asleep = displaysAsleep(*env_.displayPower);

  RemoteHostSessionStatusMessage status;
  status.isScreenLocked = locked;
  // Input depends on the lock alone; sleeping displays are reported but do not make it
  // unavailable.
  status.inputAvailable = !locked;
  status.displaysAsleep = asleep;
  if (locked) {
    status.message = localized(
        "Mac is locked. Streaming can continue, but remote input is unavailable until the Mac is unlocked.");
  }
  const bool changed = status != old;
  systemLog(
      fmt::format("QuillmereLockState host evaluated lock/display state isScreenLocked={} inputAvailable={} "
                  "displaysAsleep={} forcePublish=true changed={} source={}{}",
                  lockGateFlagText(status.isScreenLocked), lockGateFlagText(status.inputAvailable),
                  lockGateFlagText(status.displaysAsleep), lockGateFlagText(changed), source,
                  locked && lockState.lockedBy ? fmt::format(" lockedBy={}", *lockState.lockedBy) : std::string()));
  // Stored before the context is told, so a context that calls status() from sessionStatusChanged
  // sees the new values. Each flag is then compared with the old copy on its own: going from
  // unlocked and awake to locked and awake logs "Screen locked" and nothing about displays.
  status_ = status;
  if (changed) {
    context_.sessionStatusChanged();
    if (status.displaysAsleep != old.displaysAsleep) {
      if (status.displaysAsleep) {
        context_.log(HostLogLevel::warning, HostLogCategory::display, "Displays slept",
                     "Streaming may be unavailable while displays are off.");
      } else {
        context_.log(HostLogLevel::success, HostLogCategory::display, "Displays woke", std::nullopt);
      }
    }
    if (status.isScreenLocked != old.isScreenLocked) {
      if (status.isScreenLocked) {
        std::string detail = "Viewing can continue, but input is unavailable.";
        if (lockState.lockedBy) detail += fmt::format(" Locked according to {}.", *lockState.lockedBy);
        context_.log(HostLogLevel::warning, HostLogCategory::display, "Screen locked", std::move(detail));
      } else {
        context_.log(HostLogLevel::success, HostLogCategory::display, "Screen unlocked", std::nullopt);
      }
    }
  }
  context_.publishHostSessionStatus(status);
}

void SessionLockGate::handleScreenLockNotification(bool announcedLocked) {
  // The notification only prompts a reading; the session's own value is what gets published. If a
  // lock is announced while the session still says unlocked, clients are told unlocked now, and
  // the recheck below picks up the lock if the session shows it by then.
  const LockState observed = readLockState(*env_.session);
  if (observed.locked != announcedLocked) {
    systemLog(
        fmt::format("QuillmereLockState host notification disagreed with the session's lock state "
                    "expectedIsScreenLocked={} observedIsScreenLocked={}",
                    lockGateFlagText(announcedLocked), lockGateFlagText(observed.locked)));
  }
  evaluateLockState(observed, "notification verified by the session's lock state");
  scheduleLockStateRecheck();
}

void SessionLockGate::scheduleLockStateRecheck() {
  // A new notification replaces the pending recheck, so a burst ends in one. With notifications at
  // 0 and 0.1 seconds, the recheck is due at 0.35.
  if (lockStateRecheckTask_) lockStateRecheckTask_->cancel();
  lockStateRecheckTask_ = env_.mainExecutor->postAfter(kLockStateRecheckSeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->lockStateRecheckTask_.reset();
    self->evaluateLockState(std::nullopt, "delayed lock state recheck");
  });
}

RemoteUnlocking* SessionLockGate::remoteUnlockService() {
  // The member owns the service and callers get a plain pointer valid while the gate lives. If the
  // factory returns null, the next call tries it again.
  if (!remoteUnlockService_ && env_.makeRemoteUnlockService) {
    remoteUnlockService_ = env_.makeRemoteUnlockService(displayWakeService_, env_.displayInteractionQueue);
  }
  return remoteUnlockService_.get();
}

void SessionLockGate::sendUnlockResult(RemoteUnlockResultMessage::Status status, std::string message,
                                       std::uint64_t sequenceNumber) {
  context_.publishUnlockResult(RemoteUnlockResultMessage{status, std::move(message), sequenceNumber});
  // The client gets the full message, while the captured event carries only the name of the
  // outcome.
  context_.capture("remote_unlock_attempted", {{"outcome", std::string(caseName(status))}});
}

void SessionLockGate::handleUnlockRequest(SecretString password, std::uint64_t sequenceNumber) {
  using Status = RemoteUnlockResultMessage::Status;
  // Read on each request, so a changed setting applies to the next one. Refusals here and for an
  // attempt in progress come before the timestamps and do not count towards the limit.
  if (!settings::isRemoteUnlockAllowed(*env_.settings)) {
    systemLog("QuillmereUnlock host rejecting unlock: allowRemoteUnlock is disabled");
    sendUnlockResult(Status::remoteUnlockDisabled,
                     localized("Remote unlock is turned off. Enable it in Quillmere's settings on the Mac."),
                     sequenceNumber);
    return;
  }
  if (isRemoteUnlockInProgress_) {
    systemLog("QuillmereUnlock host rejecting unlock: another attempt is in progress");
    sendUnlockResult(Status::rateLimited, localized("An unlock attempt is already in progress."), sequenceNumber);
    return;
  }
  // Elapsed time on the steady clock, so a changed wall clock neither lifts nor extends the limit.
  const double now = env_.clock.steadySeconds();
  // Attempts exactly 60 seconds old are dropped. After attempts at 0, 10, 20, 30 and 40 seconds,
  // one at 59 is refused; at 60 the first has expired, four remain and the request passes. A
  // refused request is not recorded, so retrying does not lengthen the wait.
  std::erase_if(unlockAttemptTimestamps_,
                [now](double attempt) { return !(now - attempt < kUnlockAttemptWindowSeconds); });
  if (unlockAttemptTimestamps_.size() >= kMaximumUnlockAttemptsPerWindow) {
    systemLog("QuillmereUnlock host rejecting unlock: rate limited");
    sendUnlockResult(Status::rateLimited, localized("Too many unlock attempts. Wait a minute and try again."),
                     sequenceNumber);
    return;
  }
  // Recorded before the remaining checks, so a request that ends as already unlocked or without a
  // service also uses up one of the five.
  unlockAttemptTimestamps_.push_back(now);
  // Refused before anything else, counted as an attempt: typed at the unlock's pace it would hold
  // the unlock (and refuse every other) for hours.
  if (isUnlockPasswordTooLong(password)) {
    systemLog("QuillmereUnlock host rejecting unlock: password too long");
    sendUnlockResult(Status::failed, localized("The password is too long to type."), sequenceNumber);
    return;
  }
  if (!isScreenLocked(*env_.session)) {
    sendUnlockResult(Status::notLocked, localized("The Mac is already unlocked."), sequenceNumber);
    return;
  }
  RemoteUnlocking* service = remoteUnlockService();
  if (!service) {
    sendUnlockResult(Status::failed, localized("Remote unlock is not available on this Mac."), sequenceNumber);
    return;
  }
  // Set before the sequence is queued, so a second request is refused even while this one waits
  // behind a wake. A wake request reads it too, to learn that its display reading may go stale.
  isRemoteUnlockInProgress_ = true;
  auto finished = [weak = weak_from_this(), sequenceNumber](RemoteUnlockResult result) {
    auto self = weak.lock();
    if (!self) return;
    self->isRemoteUnlockInProgress_ = false;
    self->sendUnlockResult(result.status, std::move(result.message), sequenceNumber);
    // Runs whatever the result was, so clients get the state the session reports and not one
    // inferred from the unlock's outcome.
    self->evaluateLockState(std::nullopt, "post-unlock recheck");
  };
  // The whole sequence, after a wake's clicks that are under way and before any that come.
  displaySequences().run([unlocking = remoteUnlockService_, password = std::move(password), session = env_.session,
                          finished](DisplayInteractionSequences::Ended ended) mutable {
    // The lock and lock-screen questions are passed as functions, so the unlock can ask them as it
    // goes. They hold the session and not the gate, and so work without it.
    unlocking->unlock(
        std::move(password), [session] { return isScreenLocked(*session); },
        [session] { return session->keysReachLockScreen(); },
        [ended = std::move(ended), finished](RemoteUnlockResult result) {
          // The sequence ends before the result is reported, and does so even if the gate is gone;
          // otherwise the sequences queued behind it would be held up.
          ended();
          finished(std::move(result));
        });
  });
}

DisplayInteractionSequences& SessionLockGate::displaySequences() {
  // Unlocks and wakes must share this one instance, since it is what keeps their steps from
  // mixing.
  if (!displaySequences_) displaySequences_ = DisplayInteractionSequences::make(env_.displayInteractionQueue);
  return *displaySequences_;
}

void SessionLockGate::handleWakeDisplayRequest() {
  systemLog("QuillmereWake host received remote wakeDisplay request");
  // Read before this request's own wake switches them on. Behind an unlock the reading is stale
  // by the time the wake runs (the unlock wakes the displays), so it is read again then.
  const bool asleepWhenRequested = displaysAsleep(*env_.displayPower);
  const bool behindUnlock = isRemoteUnlockInProgress_;
  // Holds back status messages from here until finishWakeDismissal, so the display and lock events
  // this wake sets off do not publish states that are about to change.
  isWakeDismissInProgress_ = true;
  auto wake = displayWakeService_;
  // Sent at once and not queued, so the displays are asked to wake even while an unlock is
  // running. The queued sequence wakes again and waits for the answer.
  if (wake) wake->wakeDisplay();

  auto queue = env_.displayInteractionQueue;
  auto hop = mainHop();
  // One whole sequence: never between an unlock's characters.
  displaySequences().run([queue, hop, wake, asleepWhenRequested, behindUnlock, session = env_.session,
                          displayPower = env_.displayPower](DisplayInteractionSequences::Ended ended) {
    // Clicking the centre of a display that someone is using would land in their window: click
    // only to dismiss what covers a sleeping or locked screen, as things stand when the wake runs
    // (an unlock queued before it may have just unlocked the session). A lock counts only with its
    // lock screen in front: a window above it would take the click.
    const bool asleep = behindUnlock ? displaysAsleep(*displayPower) : asleepWhenRequested;
    // Decided once for both clicks. With the displays awake and the session unlocked no click is
    // made, but the pauses still run: 0.4 + 0.25 + 0.2 = 0.85 seconds from the wake's answer to
    // the recheck.
    const bool clicks = asleep || (isScreenLocked(*session) && session->keysReachLockScreen());
    auto click = [wake, clicks](std::function<void()> next) {
      if (wake && clicks) {
        wake->clickMainDisplayCenter(std::move(next));
      } else {
        // Goes straight on, so a sequence without clicks still reaches ended() and the final
        // recheck.
        next();
      }
    };
    // The wake's answer is ignored: a failed wake, or no wake service at all, follows the same
    // steps and so still lifts the suppression. The steps hold no strong reference to the gate.
    auto afterWake = [queue, hop, click, ended](bool) {
      queue->postAfter(kPauseBeforeFirstClick, [queue, hop, click, ended] {
        click([queue, hop, click, ended] {
          queue->postAfter(kPauseBeforeSecondClick, [queue, hop, click, ended] {
            click([queue, hop, ended] {
              queue->postAfter(kPauseBeforeRecheck, [hop, ended] {
                // Called outside the hop, because the hop's body is skipped when the gate is gone
                // and the next sequence must still get its turn.
                ended();
                hop([](SessionLockGate& gate) { gate.finishWakeDismissal(); });
              });
            });
          });
        });
      });
    };
    if (wake) {
      wake->wakeDisplayAndWait(afterWake);
    } else {
      afterWake(false);
    }
  });
}

void SessionLockGate::finishWakeDismissal() {
  // Cleared first, or the evaluation below would suppress itself and clients would not learn the
  // state after the wake.
  isWakeDismissInProgress_ = false;
  evaluateLockState(std::nullopt, "post-wake screensaver dismiss");
}

}  // namespace quillmere
