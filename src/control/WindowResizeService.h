#pragma once

// Changes a window's size or frame through the accessibility interface, keeping it on its screen.
// Every call blocks on the window's application (bounded by the messaging timeout) and is meant to
// run off the main thread, one at a time. Results of individual writes are not trusted: only the
// frame read back tells what happened.

#include <optional>

#include "base/Result.h"
#include "platform/AccessibilityTree.h"
#include "platform/ScreenLayout.h"
#include "protocol/MirrorWindow.h"

namespace quillmere {

class WindowResizeService final {
 public:
  static constexpr float axMessagingTimeout = 0.7f;

  // The window's frame after a change, and the visible frame of the screen it was judged to be
  // on, both in the accessibility space (top-left origin); the latter absent without screens.
  struct Geometry {
    Rect frame;
    std::optional<Rect> screenVisibleFrame;
    bool operator==(const Geometry&) const = default;
  };

  enum class Failure {
    accessibilityPermissionRequired,
    windowNotFound,  // no readable window, or its frame unreadable before or after the change
    notResizable,    // its size cannot be set, or the question itself failed
  };

  WindowResizeService(AccessibilityTree& accessibility, ScreenLayout& screens);

  // The application's accessibility window nearest the window's frame (the first on a tie).
  Result<AXElement, Failure> axWindow(const MirrorWindow& window);
  // Resizes to the requested size, rounded to whole points, at least 1 and at most the visible
  // frame, then moves the window back inside the visible frame when it reaches past it.
  Result<Geometry, Failure> resize(const MirrorWindow& window, Size requested);
  // Sets the whole frame as given, without fitting it to a screen.
  Result<Geometry, Failure> setFrame(const MirrorWindow& window, Rect frame);
  // The visible frame, in the accessibility space, of the screen that holds most of the rectangle
  // (the first screen when it meets none); nothing without screens.
  std::optional<Rect> visibleFrame(const Rect& rectangle);
  // The element's frame from its position and size; nothing when either cannot be read.
  std::optional<Rect> frame(const AXElement& element);

  // Where a frame goes so that it ends inside the visible frame, its top-left corner never leaving
  // it.
  static Point fittedOrigin(const Rect& frame, const Rect& visible);

 private:
  // Asks whether the size can be set; fails with notResizable when not.
  Result<void, Failure> requireResizable(const AXElement& element);
  void setPoint(const AXElement& element, Point point);
  void setSize(const AXElement& element, Size size);

  AccessibilityTree& accessibility_;
  ScreenLayout& screens_;
};

}  // namespace quillmere
