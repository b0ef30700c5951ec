#pragma once

// The throttle of the host window's live preview: at most one preview every `minimumInterval`
// seconds and at most one on its way to the main thread. Shared by the capture queue, which asks
// for every frame, and the main thread, which says when a preview has been shown.

#include <mutex>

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
  }

 private:
  std::mutex lock_;
  double nextPreviewTime_ = 0;
  bool updateInFlight_ = false;
};

}  // namespace quillmere
