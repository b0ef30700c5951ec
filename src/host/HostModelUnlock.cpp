// Remote unlock and display-wake requests from clients.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/Json.h"
#include "base/Localized.h"
#include "base/SystemLog.h"
#include "host/HostModel.h"
#include "host/HostSettings.h"

namespace quillmere {

namespace {

// The pauses of the screen-saver dismissal after a wake, in seconds.
constexpr double kPauseBeforeFirstClick = 0.4;
constexpr double kPauseBeforeSecondClick = 0.25;
constexpr double kPauseBeforeRecheck = 0.2;

}  // namespace

RemoteUnlocking* HostModel::remoteUnlockService() {
  if (!remoteUnlockService_ && env_.makeRemoteUnlockService) {
    remoteUnlockService_ = env_.makeRemoteUnlockService(displayWakeService_, displayInteractionQueue_);
  }
  return remoteUnlockService_.get();
}

void HostModel::sendUnlockResult(RemoteUnlockResultMessage::Status status, std::string message,
                                 std::uint64_t sequenceNumber) {
  frameServer_->publish(RemoteUnlockResultMessage{status, std::move(message), sequenceNumber});
  capture("remote_unlock_attempted", {{"outcome", std::string(caseName(status))}});
}

void HostModel::handleUnlockRequest(SecretString password, std::uint64_t sequenceNumber) {
  assertOnMain();
  using Status = RemoteUnlockResultMessage::Status;
  if (!settings::isRemoteUnlockAllowed(*env_.settings)) {
    systemLog("QuillmereUnlock Mac rejecting unlock: allowRemoteUnlock is disabled");
    sendUnlockResult(Status::remoteUnlockDisabled,
                     localized("Remote unlock is turned off. Enable it in Quillmere's settings on the Mac."),
                     sequenceNumber);
    return;
  }
  if (isRemoteUnlockInProgress_) {
    systemLog("QuillmereUnlock Mac rejecting unlock: another attempt is in progress");
    sendUnlockResult(Status::rateLimited, localized("An unlock attempt is already in progress."), sequenceNumber);
    return;
  }
  // Elapsed time on the steady clock, so a changed wall clock neither lifts nor extends the limit.
  const double now = env_.clock.steadySeconds();
  std::erase_if(unlockAttemptTimestamps_, [now](double attempt) { return !(now - attempt < kUnlockAttemptWindowSeconds); });
  if (unlockAttemptTimestamps_.size() >= kMaximumUnlockAttemptsPerWindow) {
    systemLog("QuillmereUnlock Mac rejecting unlock: rate limited");
    sendUnlockResult(Status::rateLimited, localized("Too many unlock attempts. Wait a minute and try again."),
                     sequenceNumber);
    return;
  }
  unlockAttemptTimestamps_.push_back(now);
  // Refused before anything else, counted as an attempt: typed at the unlock's pace it would hold
  // the unlock (and refuse every other) for hours.
  if (isUnlockPasswordTooLong(password)) {
    systemLog("QuillmereUnlock Mac rejecting unlock: password too long");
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
  isRemoteUnlockInProgress_ = true;
  auto finished = [weak = weak_from_this(), sequenceNumber](RemoteUnlockResult result) {
    auto self = weak.lock();
    if (!self) return;
    self->isRemoteUnlockInProgress_ = false;
    self->sendUnlockResult(result.status, std::move(result.message), sequenceNumber);
    self->evaluateLockState(std::nullopt, "post-unlock recheck");
  };
  // The whole sequence, after a wake's clicks that are under way and before any that come.
  displaySequences().run([unlocking = remoteUnlockService_, password = std::move(password), session = env_.session,
                          finished](DisplayInteractionSequences::Ended ended) mutable {
    unlocking->unlock(
        std::move(password), [session] { return isScreenLocked(*session); },
        [ended = std::move(ended), finished](RemoteUnlockResult result) {
          ended();
          finished(std::move(result));
        });
  });
}

DisplayInteractionSequences& HostModel::displaySequences() {
  if (!displaySequences_) displaySequences_ = DisplayInteractionSequences::make(displayInteractionQueue_);
  return *displaySequences_;
}

void HostModel::handleWakeDisplayRequest() {
  assertOnMain();
  systemLog("QuillmereWake Mac received remote wakeDisplay request");
  // Clicking the centre of a display that someone is using would land in their window: click
  // only to dismiss what covers a sleeping or locked screen.
  const bool clicks = displaysAsleep(*env_.displayPower) || isScreenLocked(*env_.session);
  isWakeDismissInProgress_ = true;
  auto wake = displayWakeService_;
  if (wake) wake->wakeDisplay();

  auto queue = displayInteractionQueue_;
  auto hop = mainHop();
  auto click = [wake, clicks](std::function<void()> next) {
    if (wake && clicks) {
      wake->clickMainDisplayCenter(std::move(next));
    } else {
      next();
    }
  };
  // One whole sequence: never between an unlock's characters.
  displaySequences().run([queue, hop, click, wake](DisplayInteractionSequences::Ended ended) {
    auto afterWake = [queue, hop, click, ended](bool) {
      queue->postAfter(kPauseBeforeFirstClick, [queue, hop, click, ended] {
        click([queue, hop, click, ended] {
          queue->postAfter(kPauseBeforeSecondClick, [queue, hop, click, ended] {
            click([queue, hop, ended] {
              queue->postAfter(kPauseBeforeRecheck, [hop, ended] {
                ended();
                hop([](HostModel& model) { model.finishWakeDismissal(); });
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

void HostModel::finishWakeDismissal() {
  isWakeDismissInProgress_ = false;
  evaluateLockState(std::nullopt, "post-wake screensaver dismiss");
}

}  // namespace quillmere
