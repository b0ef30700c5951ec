/*
 * Finds where typing goes by asking the accessibility tree for the focused element of the window's
 * application, and describes it relative to a reference rectangle. discover() makes the choices:
 * an element covering much of the reference is narrowed to its caret, a smaller one is reported by
 * its frame, and most failures lead to the mouse pointer. Every reported rectangle passes through
 * normalized(), which clips it and rejects unusable geometry. Nothing is remembered between calls.
 */
#include "control/FocusedInputDiscoveryService.h"

#include <cmath>

#include "control/DeviceHubAccessibility.h"

namespace quillmere {
namespace {

// Rounding in the division can carry a quotient slightly past 1. NaN would pass through unchanged,
// so callers check for finite values first.
double unitInterval(double value) { return value <= 0 ? 0 : value > 1 ? 1 : value; }

}  // namespace

FocusedInputDiscoveryService::FocusedInputDiscoveryService(AccessibilityTree& accessibility, EventPoster& events)
    : accessibility_(accessibility), events_(events) {}

// With a reference at (100, 50) sized 400 by 200, a rectangle at (300, 100) sized 400 by 50 is
// first cut to a width of 200, then becomes x 0.5, y 0.25, width 0.5, height 0.25.
std::optional<Rect> FocusedInputDiscoveryService::normalized(const Rect& rectangle, const Rect& reference) {
  if (!isFinite(rectangle) || !isFinite(reference) || !(reference.width > 0) || !(reference.height > 0)) {
    return std::nullopt;
  }
  std::optional<Rect> inside = intersection(rectangle, reference);
  if (!inside) return std::nullopt;
  Rect relative{(inside->x - minX(reference)) / reference.width, (inside->y - minY(reference)) / reference.height,
                inside->width / reference.width, inside->height / reference.height};
  // Edges far out on the axis can overflow on the way; such a rectangle has no place to show.
  if (!isFinite(relative)) return std::nullopt;
  return Rect{unitInterval(relative.x), unitInterval(relative.y), unitInterval(relative.width),
              unitInterval(relative.height)};
}

RemoteFocusedInputMessage FocusedInputDiscoveryService::discover(const MirrorWindow& window,
                                                                 std::optional<Rect> screenFrame) {
  RemoteFocusedInputMessage message;
  message.windowID = window.id;
  message.source = RemoteFocusedInputMessage::Source::unavailable;
  Rect reference = screenFrame.value_or(window.frame);
  // Without a finite reference of positive size nothing can be normalised, not even the pointer
  // square, so the message stays unavailable.
  if (!isFinite(reference) || !(reference.width > 0) || !(reference.height > 0)) return message;
  if (!accessibility_.isProcessTrusted()) return pointerFallback(window, reference);

  AXElement application = accessibility_.applicationElement(window.processID);
  (void)accessibility_.setMessagingTimeout(application, axMessagingTimeout);
  auto focused = DeviceHubAccessibility::elementAttribute(accessibility_, ax::focusedUIElement, application);
  if (!focused) return pointerFallback(window, reference);
  std::optional<Rect> frame = focusedElementFrame(*focused);
  if (!frame) return pointerFallback(window, reference);

  // Both shares must be exceeded. In a 1000 by 800 reference, a 700 by 400 element (0.7 and 0.5)
  // is looked at for its caret, while a 900 by 40 field (0.9 and 0.05) is reported by its frame.
  // The shares use the frame before clipping.
  if (frame->width / reference.width > largeWidthFraction && frame->height / reference.height > largeHeightFraction) {
    std::optional<Rect> caret = caretRectangle(*focused);
    std::optional<Rect> normalizedCaret = caret ? normalized(*caret, reference) : std::nullopt;
    // A large text view without a caret says nothing about where the typing goes; the pointer
    // would not either.
    if (!normalizedCaret) return message;
    message.source = RemoteFocusedInputMessage::Source::accessibility;
    message.normalizedFrame = normalizedCaret;
    // The container is reported beside the caret only in this branch; for smaller elements
    // normalizedFrame is already the whole element.
    message.normalizedContainerFrame = normalized(*frame, reference);
    return message;
  }
  if (std::optional<Rect> normalizedFrame = normalized(*frame, reference)) {
    message.source = RemoteFocusedInputMessage::Source::accessibility;
    message.normalizedFrame = normalizedFrame;
    return message;
  }
  // Reached when the element's frame shares no usable area with the reference, for example when it
  // lies in another window of the application.
  return pointerFallback(window, reference);
}

// Tries the element and then up to maximumAncestors parents, five frames in all. A frame must be
// more than one unit in both directions, so collapsed placeholders are passed over; the bound also
// ends the walk if the parent links form a loop.
std::optional<Rect> FocusedInputDiscoveryService::focusedElementFrame(const AXElement& focused) {
  AXElement element = focused;
  for (int ancestor = 0;; ++ancestor) {
    std::optional<Rect> frame = DeviceHubAccessibility::frame(accessibility_, element);
    if (frame && frame->width > 1 && frame->height > 1) return frame;
    if (ancestor == maximumAncestors) return std::nullopt;
    std::optional<AXElement> parent = DeviceHubAccessibility::elementAttribute(accessibility_, ax::parent, element);
    if (!parent) return std::nullopt;
    element = *parent;
  }
}

// Prefers the bounds of the selection. If those are missing or unusable, it takes the range of the
// line holding the insertion point, which locates the line but not the position within it.
std::optional<Rect> FocusedInputDiscoveryService::caretRectangle(const AXElement& element) {
  auto selection = accessibility_.copyAttributeValue(element, ax::selectedTextRange);
  if (selection && selection->as<AXRange>()) {
    if (auto bounds = boundsForRange(element, *selection)) return bounds;
  }
  auto line = DeviceHubAccessibility::integerAttribute(accessibility_, ax::insertionPointLineNumber, element);
  if (!line) return std::nullopt;
  auto lineRange = accessibility_.copyParameterizedAttributeValue(element, ax::rangeForLine, AXValue(*line));
  if (!lineRange || !lineRange->as<AXRange>()) return std::nullopt;
  return boundsForRange(element, *lineRange);
}

std::optional<Rect> FocusedInputDiscoveryService::boundsForRange(const AXElement& element, const AXValue& range) {
  auto bounds = accessibility_.copyParameterizedAttributeValue(element, ax::boundsForRange, range);
  if (!bounds || !bounds->as<Rect>()) return std::nullopt;
  Rect caret = *bounds->as<Rect>();
  // A rectangle of all zeros is treated as no answer, which lets the caller go on to the line
  // instead of marking the origin.
  if (!isFinite(caret) || caret == Rect{}) return std::nullopt;
  // A caret is often reported as a line without width; widen it to something visible.
  if (caret.width < 2) {
    // Moving the edge by half the added width keeps the caret centred: width 0 at x 100 becomes
    // width 2 at x 99.
    caret.x -= 1;
    caret.width += 2;
  }
  if (caret.height < 2) {
    caret.y -= 1;
    caret.height += 2;
  }
  return caret;
}

// The pointer counts only inside the reference. At the middle of a 200 by 100 reference starting
// at (0, 0), the two-point square becomes x 0.495, y 0.49, width 0.01, height 0.02; at an edge
// only the part inside is kept.
RemoteFocusedInputMessage FocusedInputDiscoveryService::pointerFallback(const MirrorWindow& window,
                                                                        const Rect& reference) {
  RemoteFocusedInputMessage message;
  message.windowID = window.id;
  message.source = RemoteFocusedInputMessage::Source::unavailable;
  std::optional<Point> location = events_.currentMouseLocation();
  if (!location || !std::isfinite(location->x) || !std::isfinite(location->y) || !containsPoint(reference, *location)) {
    return message;
  }
  double half = pointerSquareSide / 2;
  auto square = normalized(Rect{location->x - half, location->y - half, pointerSquareSide, pointerSquareSide},
                           reference);
  if (!square) return message;
  message.source = RemoteFocusedInputMessage::Source::pointer;
  message.normalizedFrame = square;
  return message;
}

}  // namespace quillmere
