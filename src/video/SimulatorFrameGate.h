#pragma once

#include <cstdint>
#include <optional>

#include "platform/CaptureSource.h"
#include "video/LiveCaptureFrame.h"

namespace quillmere {

// Decides for each simulator frame whether it is published now, held back until its size has
// settled, or dropped, so the picture size handed on stays steady while a device window resizes
// or rotates. Times are steady-clock seconds. Not thread-safe: the capture queue owns it.
class SimulatorFrameGate {
 public:
  enum class Outcome {
    published,  // hand the frame on now
    held,       // kept in place of any earlier held frame; flush it if nothing newer comes
    dropped,    // gone; a frame held earlier stays held
  };

  // A frame is larger when its area is more than twice that of the last published frame: the
  // window lost its crop (or grew a lot), which is ignored for a while.
  bool isLarger(const LiveCaptureFrame& frame) const;
  Outcome offer(const LiveCaptureFrame& frame, bool larger, double now);
  // The held frame, published as settled; nothing when none is held.
  std::optional<LiveCaptureFrame> takeHeldFrame(double now);
  void reset();

  CaptureSize lastPublishedSize() const { return lastPublishedSimulatorSize_; }
  bool hasHeldFrame() const { return heldSimulatorFrame_.has_value(); }

 private:
  bool isStable(CaptureSize size, double now);

  CaptureSize lastSimulatorFrameSize_;
  std::int64_t stableSimulatorFrameCount_ = 0;
  // Absent until something was published, which counts as long ago.
  std::optional<double> lastSimulatorFramePublishTime_;
  std::optional<LiveCaptureFrame> heldSimulatorFrame_;
  bool hasPublishedCroppedSimulatorFrame_ = false;
  CaptureSize lastPublishedSimulatorSize_;
  std::optional<double> uncroppedSimulatorFramesSince_;
};

}  // namespace quillmere
