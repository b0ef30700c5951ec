// Lock, display and host-session status: what clients learn about whether input is possible.

#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/Localized.h"
#include "base/SystemLog.h"
#include "host/HostModel.h"

namespace quillmere {

namespace {

// The lock hint and the power state of the displays are combined into one status, which is kept in
// hostSessionStatus_ and sent to the clients. evaluateLockState does this work, and logs events
// only for what changed since the stored status. A lock notification is merely a prompt to read
// the hint again, followed by one delayed recheck that replaces any still waiting. While a wake or
// dismiss is in progress, evaluation does nothing.
const char* text(bool value) { return value ? "true" : "false"; }

}  // namespace

// Accepts the hint as a boolean or a number, where anything but zero means locked: true and 1 are
// locked, 0 and 0.0 are not. A missing session, a missing entry or a text value counts as
// unlocked.
bool HostModel::isScreenLocked(SessionState& session) {
  auto dictionary = session.currentSessionDictionary();
  const SessionValue* entry = nullptr;
  if (dictionary) {
    auto found = dictionary->find(session_keys::screenIsLocked);
    if (found != dictionary->end()) entry = &found->second;
  }
  if (!entry) {
    systemLog("QuillmereLockState Mac LockedHint missing from the login manager's session");
    return false;
  }
  if (const bool* value = std::get_if<bool>(entry)) {
    systemLog(fmt::format("QuillmereLockState Mac LockedHint bool={}", text(*value)));
    return *value;
  }
  if (const std::int64_t* value = std::get_if<std::int64_t>(entry)) {
    systemLog(fmt::format("QuillmereLockState Mac LockedHint number={}", *value));
    return *value != 0;
  }
  if (const double* value = std::get_if<double>(entry)) {
    systemLog(fmt::format("QuillmereLockState Mac LockedHint number={}", *value));
    return *value != 0;
  }
  // std::get throws if the entry is not text, so a further type in SessionValue needs its own
  // branch above this line.
  const std::string& value = std::get<std::string>(*entry);
  systemLog(fmt::format("QuillmereLockState Mac LockedHint unsupported value type=text value={}", value));
  return false;
}

// One display that is awake is enough for false. An unreadable or empty list also gives false, so
// missing information is not reported as sleep.
bool HostModel::displaysAsleep(DisplayPower& displayPower) {
  auto displays = displayPower.onlineDisplays();
  if (!displays || displays->empty()) return false;
  for (const auto& display : *displays) {
    if (!display.isAsleep) return false;
  }
  return true;
}

void HostModel::evaluateLockState(std::optional<bool> lockState, std::string_view source) {
  assertOnMain();
  // Leaving before anything is stored keeps the old status, so the next evaluation after the wake
  // still notices what changed.
  if (isWakeDismissInProgress_) {
    systemLog(fmt::format("QuillmereWake Mac suppressing lock-state publish during wake/dismiss source={}", source));
    return;
  }
  const RemoteHostSessionStatusMessage old = hostSessionStatus_;
  // A value handed in by the caller is used as it is; only without one is the hint read here.
  const bool locked = lockState ? *lockState : isScreenLocked(*env_.session);
  const bool asleep = displaysAsleep(*env_.displayPower);

  RemoteHostSessionStatusMessage status;
  status.isScreenLocked = locked;
  // Input depends on the lock alone: displays that sleep while the Mac is unlocked still leave it
  // available.
  status.inputAvailable = !locked;
  status.displaysAsleep = asleep;
  if (locked) {
    status.message =
        localized("Mac is locked. Streaming can continue, but remote input is unavailable until the Mac is unlocked.");
  }
  const bool changed = status != old;
  systemLog(fmt::format("QuillmereLockState Mac evaluated lock/display state isScreenLocked={} inputAvailable={} "
                        "displaysAsleep={} forcePublish=true changed={} source={}",
                        text(status.isScreenLocked), text(status.inputAvailable), text(status.displaysAsleep),
                        text(changed), source));
  hostSessionStatus_ = status;
  if (changed) {
    publishedStateChanged();
    // Sleep and lock are compared separately, so one evaluation can log both, or just the one that
    // changed.
    if (status.displaysAsleep != old.displaysAsleep) {
      if (status.displaysAsleep) {
        eventLog_->append(HostLogLevel::warning, HostLogCategory::display, "Displays slept",
                          "Streaming may be unavailable while displays are off.");
      } else {
        eventLog_->append(HostLogLevel::success, HostLogCategory::display, "Displays woke");
      }
    }
    if (status.isScreenLocked != old.isScreenLocked) {
      if (status.isScreenLocked) {
        eventLog_->append(HostLogLevel::warning, HostLogCategory::display, "Screen locked",
                          "Viewing can continue, but input is unavailable.");
      } else {
        eventLog_->append(HostLogLevel::success, HostLogCategory::display, "Screen unlocked");
      }
    }
  }
  // Sent even when nothing changed, so a client that connected since the last change learns the
  // state too.
  frameServer_->publish(status);
}

void HostModel::handleScreenLockNotification(bool announcedLocked) {
  assertOnMain();
  const bool observed = isScreenLocked(*env_.session);
  // The announced value serves only this log line. If the notification says locked and the hint
  // says unlocked, unlocked is what gets published.
  if (observed != announcedLocked) {
    systemLog(fmt::format("QuillmereLockState Mac notification disagreed with the login manager's LockedHint "
                          "expectedIsScreenLocked={} observedIsScreenLocked={}",
                          text(announcedLocked), text(observed)));
  }
  evaluateLockState(observed, "notification verified by the login manager's LockedHint");
  scheduleLockStateRecheck();
}

void HostModel::scheduleLockStateRecheck() {
  assertOnMain();
  // Several notifications in a row leave a single recheck, timed from the last of them.
  if (hostSessionLockStateRecheckTask_) hostSessionLockStateRecheckTask_->cancel();
  hostSessionLockStateRecheckTask_ =
      env_.mainExecutor->postAfter(kLockStateRecheckSeconds, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared once it runs, so a later call does not try to cancel a task that has already
        // fired.
        self->hostSessionLockStateRecheckTask_.reset();
        self->evaluateLockState(std::nullopt, "delayed LockedHint recheck");
      });
}

}  // namespace quillmere
