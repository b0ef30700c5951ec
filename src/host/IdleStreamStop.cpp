// Stopping a stream that nobody has watched for the chosen number of minutes.

#include "host/IdleStreamStop.h"

#include <utility>

#include "host/HostSettings.h"

namespace quillmere {

// Counts down while a stream runs with no client connected, then tells the context that time is
// up. Nothing here watches the stream, so update() must be called when its state changes. The
// timer, stop date and minutes are set together and cleared together.
std::shared_ptr<IdleStreamStop> IdleStreamStop::create(Environment environment, Context& context) {
  return std::make_shared<IdleStreamStop>(PassKey{}, std::move(environment), context);
}

IdleStreamStop::IdleStreamStop(PassKey, Environment environment, Context& context)
    : env_(std::move(environment)), context_(context) {}

IdleStreamStop::~IdleStreamStop() {
  if (stopTask_) stopTask_->cancel();
}

void IdleStreamStop::update() {
  if (env_.stream.isStreamRunning() && !env_.stream.hasConnectedClient()) {
    schedule();
  } else {
    cancel();
  }
}

void IdleStreamStop::schedule() {
  const std::int64_t minutes = settings::configuredIdleLiveViewTimeoutMinutes(*env_.settings);
  // The setting 0 (never) also ends a timer armed under an earlier setting.
  if (minutes < 1) {
    cancel();
    return;
  }
  // A pending timer is never pushed back.
  if (stopTask_) return;
  const double seconds = static_cast<double>(minutes) * 60;
  stopDate_ = Date{env_.clock.now().secondsSince1970 + seconds};
  scheduledTimeoutMinutes_ = minutes;
  stopTask_ = env_.mainExecutor->postAfter(seconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->fired();
  });
  context_.idleStopDateChanged();
}

void IdleStreamStop::cancel() {
  if (stopTask_) stopTask_->cancel();
  stopTask_.reset();
  if (stopDate_) context_.idleStopDateChanged();
  stopDate_.reset();
  scheduledTimeoutMinutes_.reset();
}

void IdleStreamStop::settingsChanged() {
  if (!env_.stream.isStreamRunning() || env_.stream.hasConnectedClient()) return;
  const std::int64_t minutes = settings::configuredIdleLiveViewTimeoutMinutes(*env_.settings);
  if (!scheduledTimeoutMinutes_ || *scheduledTimeoutMinutes_ != minutes) {
    // schedule() leaves a pending timer alone, so the old one must go first. The new wait counts
    // in full from now: going from 30 to 10 after 8 minutes leaves 10, not 2.
    cancel();
    schedule();
  }
}

void IdleStreamStop::fired() {
  // Left set, the spent handle would make schedule() return early.
  stopTask_.reset();
  stopDate_.reset();
  scheduledTimeoutMinutes_.reset();
  context_.idleStopDateChanged();
  if (!env_.stream.isStreamRunning() || env_.stream.hasConnectedClient()) return;
  context_.idleTimeoutReached();
}

}  // namespace quillmere
