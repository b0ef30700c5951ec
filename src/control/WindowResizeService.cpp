/*
 * Changes another application's window by writing its accessibility size and position, then reads
 * the frame back and reports what it finds. Both resize and setFrame first turn the MirrorWindow
 * into an accessibility element with axWindow, and give up before writing when its size cannot be
 * set. Screen rectangles come with a bottom-left origin, so visibleFrame flips them before they
 * meet window frames, which count from the top left. No window or screen state is kept between
 * calls.
 */
#include "control/WindowResizeService.h"

#include <cmath>

#include "control/DeviceHubAccessibility.h"

namespace quillmere {

WindowResizeService::WindowResizeService(AccessibilityTree& accessibility, ScreenLayout& screens)
    : accessibility_(accessibility), screens_(screens) {}

std::optional<Rect> WindowResizeService::frame(const AXElement& element) {
  return DeviceHubAccessibility::frame(accessibility_, element);
}

Result<AXElement, WindowResizeService::Failure> WindowResizeService::axWindow(const MirrorWindow& window) {
  if (!accessibility_.isProcessTrusted()) return fail(Failure::accessibilityPermissionRequired);
  AXElement application = accessibility_.applicationElement(window.processID);
  (void)accessibility_.setMessagingTimeout(application, axMessagingTimeout);
  // No list of candidates and a list without a nearest window end alike, as windowNotFound.
  auto candidates = DeviceHubAccessibility::windowCandidates(accessibility_, application);
  auto nearest = candidates ? DeviceHubAccessibility::nearestWindow(*candidates, window.frame) : std::nullopt;
  if (!nearest) return fail(Failure::windowNotFound);
  return nearest->first;
}

Result<void, WindowResizeService::Failure> WindowResizeService::requireResizable(const AXElement& element) {
  auto settable = accessibility_.isAttributeSettable(element, ax::size);
  if (!settable || !*settable) return fail(Failure::notResizable);
  return {};
}

// A value that cannot be made (not a finite number) is not set.
void WindowResizeService::setPoint(const AXElement& element, Point point) {
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return;
  (void)accessibility_.setAttributeValue(element, ax::position, AXValue(point));
}

void WindowResizeService::setSize(const AXElement& element, Size size) {
  if (!std::isfinite(size.width) || !std::isfinite(size.height)) return;
  (void)accessibility_.setAttributeValue(element, ax::size, AXValue(size));
}

Result<WindowResizeService::Geometry, WindowResizeService::Failure> WindowResizeService::resize(
    const MirrorWindow& window, Size requested) {
  auto element = axWindow(window);
  if (!element) return fail(element.error());
  if (auto resizable = requireResizable(*element); !resizable) return fail(resizable.error());
  auto before = frame(*element);
  if (!before) return fail(Failure::windowNotFound);
  // Chosen from the frame before the change, so the window is fitted to the screen it started on
  // even if growing carries it mostly onto a neighbour.
  std::optional<Rect> visible = visibleFrame(*before);

  // fmax and fmin pass over NaN, so a request that is not a number becomes 1 point.
  Size target{std::fmax(std::round(requested.width), 1), std::fmax(std::round(requested.height), 1)};
  if (visible) {
    target.width = std::fmin(target.width, visible->width);
    target.height = std::fmin(target.height, visible->height);
  }
  setSize(*element, target);

  // The application may have settled on another size than the target, for instance a minimum of
  // its own, so the origin is fitted to the size read back.
  auto resized = frame(*element);
  if (!resized) return fail(Failure::windowNotFound);
  if (!visible) return Geometry{*resized, std::nullopt};
  Point origin = fittedOrigin(*resized, *visible);
  if (origin == Point{resized->x, resized->y}) return Geometry{*resized, visible};
  setPoint(*element, origin);
  if (auto moved = frame(*element)) return Geometry{*moved, visible};
  // The size is known from the earlier reading, so a failed last read still yields a frame, with
  // the origin that was asked for.
  return Geometry{Rect{origin.x, origin.y, resized->width, resized->height}, visible};
}

Result<WindowResizeService::Geometry, WindowResizeService::Failure> WindowResizeService::setFrame(
    const MirrorWindow& window, Rect target) {
  auto element = axWindow(window);
  if (!element) return fail(element.error());
  if (auto resizable = requireResizable(*element); !resizable) return fail(resizable.error());
  // Twice, because a window held at a screen edge may refuse the size until it has moved.
  for (int round = 0; round < 2; ++round) {
    setSize(*element, Size{target.width, target.height});
    setPoint(*element, Point{target.x, target.y});
  }
  auto after = frame(*element);
  if (!after) return fail(Failure::windowNotFound);
  // Judged by where the window ended up, unlike resize, which keeps to the screen it began on.
  return Geometry{*after, visibleFrame(*after)};
}

std::optional<Rect> WindowResizeService::visibleFrame(const Rect& rectangle) {
  std::vector<Screen> screens = screens_.screens();
  if (screens.empty()) return std::nullopt;
  double primaryHeight = screens.front().frame.height;
  std::optional<Rect> best;
  double bestScore = 0;
  for (const Screen& screen : screens) {
    const Rect& visible = screen.visibleFrame;
    // Flips about the primary screen's height, which the first screen supplies. With a height of
    // 900 and a visible area from y 0 to 875, the result starts at 900 - 875 = 25 from the top.
    Rect converted{visible.x, primaryHeight - maxY(visible), visible.width, visible.height};
    auto common = intersection(converted, rectangle);
    double score = common ? common->width * common->height : 0;
    // The first screen is taken even with a score of 0, and a later one must score strictly more,
    // so ties keep the earlier screen.
    if (!best || score > bestScore) {
      best = converted;
      bestScore = score;
    }
  }
  return best;
}

Point WindowResizeService::fittedOrigin(const Rect& frame, const Rect& visible) {
  double x = minX(frame);
  double y = minY(frame);
  // A frame at x 1000, 600 wide, in a visible area from 0 to 1440 moves to 1440 - 600 = 840. One
  // 1500 wide would get -60, which fmax lifts to 0, so it overhangs on the right instead.
  if (maxX(frame) > maxX(visible)) x = std::fmax(minX(visible), maxX(visible) - frame.width);
  if (maxY(frame) > maxY(visible)) y = std::fmax(minY(visible), maxY(visible) - frame.height);
  if (x < minX(visible)) x = minX(visible);
  if (y < minY(visible)) y = minY(visible);
  return Point{x, y};
}

}  // namespace quillmere
