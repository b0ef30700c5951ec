/*
 * Decides from a frame's pixel size and the caller's time whether it goes out, waits or is
 * discarded. The offer step first filters sudden large frames for a grace time, then lets the size
 * history choose between publishing and holding. Since isLarger compares with the last published
 * size, ask it before offering the frame, which can change that size.
 */
#include "video/SimulatorFrameGate.h"

#include <algorithm>
#include <cmath>

#include "video/CapturePixels.h"

namespace quillmere {

namespace {

constexpr double kSameSizeTolerance = 3;
constexpr std::int64_t kMaximumStableCount = 1000;
constexpr double kRepublishPauseSeconds = 1;
constexpr double kLargerFrameGraceSeconds = 2;

bool isWithinTolerance(CaptureSize a, CaptureSize b) {
  return std::abs(a.width - b.width) <= kSameSizeTolerance && std::abs(a.height - b.height) <= kSameSizeTolerance;
}

}  // namespace

bool SimulatorFrameGate::isLarger(const LiveCaptureFrame& frame) const {
  double publishedArea = lastPublishedSimulatorSize_.width * lastPublishedSimulatorSize_.height;
  if (!(publishedArea > 0)) return false;
  CaptureSize size = framePixelSize(frame);
  return size.width * size.height > 2 * publishedArea;
}

SimulatorFrameGate::Outcome SimulatorFrameGate::offer(const LiveCaptureFrame& frame, bool larger, double now) {
  if (larger && hasPublishedCroppedSimulatorFrame_) {
    // The grace time runs from the first larger frame of a run. Dropped frames do not reach
    // isStable, so the size history stays as it was.
    if (!uncroppedSimulatorFramesSince_) uncroppedSimulatorFramesSince_ = now;
    if (now - *uncroppedSimulatorFramesSince_ < kLargerFrameGraceSeconds) return Outcome::dropped;
  } else {
    uncroppedSimulatorFramesSince_.reset();
  }

  CaptureSize size = framePixelSize(frame);
  if (isStable(size, now)) {
    heldSimulatorFrame_.reset();
    if (!larger) hasPublishedCroppedSimulatorFrame_ = true;
    lastPublishedSimulatorSize_ = size;
    return Outcome::published;
  }
  heldSimulatorFrame_ = frame;
  return Outcome::held;
}

std::optional<LiveCaptureFrame> SimulatorFrameGate::takeHeldFrame(double now) {
  if (!heldSimulatorFrame_) return std::nullopt;
  LiveCaptureFrame frame = std::move(*heldSimulatorFrame_);
  heldSimulatorFrame_.reset();
  CaptureSize size = framePixelSize(frame);
  lastSimulatorFrameSize_ = size;
  // Two is the count isStable asks for, so a next frame of this size is published at once.
  stableSimulatorFrameCount_ = 2;
  lastSimulatorFramePublishTime_ = now;
  hasPublishedCroppedSimulatorFrame_ = true;
  lastPublishedSimulatorSize_ = size;
  return frame;
}

void SimulatorFrameGate::reset() { *this = SimulatorFrameGate(); }

bool SimulatorFrameGate::isStable(CaptureSize size, double now) {
  // The reference is the first size of a run, not the previous frame: after a run begins at width
  // 400, 402 matches but 404 starts over.
  if (isWithinTolerance(size, lastSimulatorFrameSize_)) {
    stableSimulatorFrameCount_ = std::min(stableSimulatorFrameCount_ + 1, kMaximumStableCount);
  } else {
    stableSimulatorFrameCount_ = 0;
    lastSimulatorFrameSize_ = size;
  }
  bool pausedLongEnough = !lastSimulatorFramePublishTime_ ||
                          now - *lastSimulatorFramePublishTime_ > kRepublishPauseSeconds;
  // A new size settles on its third matching frame; a return to the published size needs no count
  // after the pause.
  bool stable = stableSimulatorFrameCount_ >= 2 ||
                (isWithinTolerance(size, lastPublishedSimulatorSize_) && pausedLongEnough);
  if (stable) lastSimulatorFramePublishTime_ = now;
  return stable;
}

}  // namespace quillmere
