#pragma once

// The throttle of the host window's live preview: at most one preview every `minimumInterval`
// seconds and at most one on its way to the main thread. Shared by the capture queue, which asks
// for every frame, and the main thread, which says when a preview has been shown and whether the
// host window shows the preview at all.

#include <mutex>
#include <optional>
#include <utility>

#include "video/LiveCaptureFrame.h"

namespace quillmere {

class LiveFramePreviewScheduler {
 public:
  static constexpr double minimumInterval = 1.0 / 6.0;

  // Whether the frame at steady time `now` becomes a preview; when it does, the next one is due a
  // minimum interval later and none passes until previewShown().
  bool beginPreview(double now) {
    std::lock_guard lock(lock_);
    if (updateInFlight_ || now < nextPreviewTime_) return false;
    updateInFlight_ = true;
    nextPreviewTime_ = now + minimumInterval;
    return true;
  }
  void previewShown() {
    std::lock_guard lock(lock_);
    updateInFlight_ = false;
  }
  // Lets the next frame through.
  void reset() {
    std::lock_guard lock(lock_);
    nextPreviewTime_ = 0;
    updateInFlight_ = false;
    heldFrame_.reset();
  }

  // While the host window is hidden or minimised, a preview that passes is made without its
  // picture: the frame it would have shown is held instead, and given back when the window shows
  // again, to be made then. Returns that frame, when there is one, as the window shows.
  std::optional<LiveCaptureFrame> setShown(bool shown) {
    std::lock_guard lock(lock_);
    shown_ = shown;
    if (!shown) return std::nullopt;
    return std::exchange(heldFrame_, std::nullopt);
  }
  // For a frame that became a preview: whether to make its picture now; when not, it is held.
  bool takesPicture(const LiveCaptureFrame& frame) {
    std::lock_guard lock(lock_);
    if (!shown_) heldFrame_ = frame;
    return shown_;
  }

 private:
  std::mutex lock_;
  double nextPreviewTime_ = 0;
  bool updateInFlight_ = false;
  bool shown_ = true;
  std::optional<LiveCaptureFrame> heldFrame_;
};

}  // namespace quillmere
