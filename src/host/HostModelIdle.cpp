// Stopping a stream that nobody has watched for the chosen number of minutes.

#include "host/HostModel.h"
#include "host/HostSettings.h"

namespace quillmere {

// Clients count while the server is online; in another state the answer is no, whatever the list
// holds.
bool HostModel::hasConnectedClient() const {
  return frameServerStatus_.kind == FrameServerStatus::Kind::online && !frameServerStatus_.clients.empty();
}

// Can be called repeatedly: an unwatched stream keeps the countdown it has, and a client
// connecting or the stream ending clears it.
void HostModel::updateIdleLiveViewTimer() {
  assertOnMain();
  if (streamStatus_.isRunning() && !hasConnectedClient()) {
    scheduleIdleLiveViewTimer();
  } else {
    cancelIdleLiveViewTimer();
  }
}

void HostModel::scheduleIdleLiveViewTimer() {
  assertOnMain();
  const std::int64_t minutes = settings::configuredIdleLiveViewTimeoutMinutes(*env_.settings);
  // A setting below one minute turns the idle stop off and also drops a countdown already under
  // way.
  if (minutes < 1) {
    cancelIdleLiveViewTimer();
    return;
  }
  // A pending timer is never pushed back.
  if (idleLiveViewStopTask_) return;
  // Five minutes give 300 seconds, used for both the published stop date and the timer.
  const double seconds = static_cast<double>(minutes) * 60;
  idleLiveViewStopDate_ = Date{env_.clock.now().secondsSince1970 + seconds};
  scheduledIdleLiveViewTimeoutMinutes_ = minutes;
  idleLiveViewStopTask_ = env_.mainExecutor->postAfter(seconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->idleLiveViewTimerFired();
  });
  publishedStateChanged();
}

void HostModel::cancelIdleLiveViewTimer() {
  assertOnMain();
  if (idleLiveViewStopTask_) idleLiveViewStopTask_->cancel();
  idleLiveViewStopTask_.reset();
  if (idleLiveViewStopDate_) publishedStateChanged();
  idleLiveViewStopDate_.reset();
  scheduledIdleLiveViewTimeoutMinutes_.reset();
}

void HostModel::idleLiveViewTimerFired() {
  // Cleared first, because a task left here would make the next schedule call return early.
  idleLiveViewStopTask_.reset();
  idleLiveViewStopDate_.reset();
  scheduledIdleLiveViewTimeoutMinutes_.reset();
  publishedStateChanged();
  // Checked again, as a client may have connected by the time the timer runs.
  if (!streamStatus_.isRunning() || hasConnectedClient()) return;
  if (settings::restoresWindowSizesOnDisconnect(*env_.settings)) windowSizes_->restoreChangedWindowSizes("idle timeout");
  stopStream();
}

}  // namespace quillmere
