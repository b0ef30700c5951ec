#pragma once

// The throttle of the host window's live preview: at most one preview every `minimumInterval`
// seconds and at most one on its way to the main thread, and none while the host window does not
// show it, unless the streamed window moved. Shared by the capture queue, which asks for every
// frame, and the main thread, which says when a preview has been shown and whether the host window
// shows the preview at all.

#include <mutex>
#include <optional>
#include <utility>

#include "video/LiveCaptureFrame.h"

namespace quillmere {

class LiveFramePreviewScheduler {
 public:
  static constexpr double minimumInterval = 1.0 / 6.0;

  enum class Work { none, picture, placeOnly };
  // What a frame of the stream, at steady time `now`, brings the main thread: nothing, or a preview,
  // at most one with a picture every minimum interval and none until previewShown(). While the host
  // window is hidden or minimised a preview has no picture, so that the main thread and the host
  // window hear nothing while nothing they use changes. The window's place on the screen is where
  // phones' input is mapped, so a frame that moved it is never lost to the throttle: between
  // pictures it passes without one, and while a preview is on its way previewShown() gives it back.
  Work beginPreview(const LiveCaptureFrame& frame, double now) {
    std::lock_guard lock(lock_);
    // The newest frame is what the window shows as it shows again.
    if (!shown_) heldFrame_ = frame;
    const bool moved = !toldPlace_ || *toldPlace_ != frame.screenFrame;
    if (updateInFlight_) {
      if (moved) movedTo_ = frame.screenFrame;
      return Work::none;
    }
    const bool pictureDue = now >= nextPreviewTime_;
    if (!moved && !(shown_ && pictureDue)) return Work::none;
    updateInFlight_ = true;
    toldPlace_ = frame.screenFrame;
    movedTo_.reset();
    if (!shown_ || !pictureDue) return Work::placeOnly;
    nextPreviewTime_ = now + minimumInterval;
    return Work::picture;
  }
  // The preview on its way was shown. Returns where the window moved meanwhile, when it did.
  std::optional<Rect> previewShown() {
    std::lock_guard lock(lock_);
    updateInFlight_ = false;
    if (movedTo_) toldPlace_ = movedTo_;
    return std::exchange(movedTo_, std::nullopt);
  }
  // Lets the next frame through.
  void reset() {
    std::lock_guard lock(lock_);
    nextPreviewTime_ = 0;
    updateInFlight_ = false;
    heldFrame_.reset();
    toldPlace_.reset();
    movedTo_.reset();
  }

  // While the host window is hidden or minimised the newest frame is held instead of pictured, and
  // given back when the window shows again, to be made then. Returns that frame, when there is
  // one, as the window shows.
  std::optional<LiveCaptureFrame> setShown(bool shown) {
    std::lock_guard lock(lock_);
    shown_ = shown;
    if (!shown) return std::nullopt;
    return std::exchange(heldFrame_, std::nullopt);
  }

 private:
  std::mutex lock_;
  double nextPreviewTime_ = 0;
  bool updateInFlight_ = false;
  bool shown_ = true;
  std::optional<LiveCaptureFrame> heldFrame_;
  // The window's place on the screen as the last preview told it.
  std::optional<Rect> toldPlace_;
  // Where a frame that came while a preview was on its way moved the window.
  std::optional<Rect> movedTo_;
};

}  // namespace quillmere
