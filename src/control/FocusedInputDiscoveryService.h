#pragma once

// Where the text entry with the keyboard focus lies in the streamed picture: the caret of a large
// text view, the frame of a smaller focused element, or, when the application tells nothing
// usable, a small square at the mouse pointer. Rectangles are normalised to the reference
// rectangle (the latest captured frame's screen rectangle, else the window's frame).
//
// Stateless and synchronous; each accessibility request may block up to the messaging timeout.

#include <optional>

#include "platform/AccessibilityTree.h"
#include "platform/EventPoster.h"
#include "protocol/FocusedInputMessages.h"
#include "protocol/MirrorWindow.h"

namespace quillmere {

class FocusedInputDiscoveryService final {
 public:
  static constexpr float axMessagingTimeout = 0.4f;
  // How many ancestors of the focused element may stand in for it when it has no usable frame.
  static constexpr int maximumAncestors = 4;
  // An element wider than this share of the reference and taller than the next is a text view
  // whose caret, not its frame, tells where the typing goes.
  static constexpr double largeWidthFraction = 0.65;
  static constexpr double largeHeightFraction = 0.45;
  // Side of the square reported at the mouse pointer, in points.
  static constexpr double pointerSquareSide = 2;

  FocusedInputDiscoveryService(AccessibilityTree& accessibility, EventPoster& events);

  RemoteFocusedInputMessage discover(const MirrorWindow& window, std::optional<Rect> screenFrame);

  // The part of the rectangle inside the reference, relative to it and clamped to 0 to 1; nothing
  // when they share no area or either is not finite.
  static std::optional<Rect> normalized(const Rect& rectangle, const Rect& reference);

 private:
  std::optional<Rect> focusedElementFrame(const AXElement& focused);
  std::optional<Rect> caretRectangle(const AXElement& element);
  std::optional<Rect> boundsForRange(const AXElement& element, const AXValue& range);
  RemoteFocusedInputMessage pointerFallback(const MirrorWindow& window, const Rect& reference);

  AccessibilityTree& accessibility_;
  EventPoster& events_;
};

}  // namespace quillmere
