/*
 * Places the notice panel on screen and shows queued notices one after another. enqueue() appends
 * a notice and showNextAlert() takes the front one unless one is showing; a delayed task then
 * hides it and calls showNextAlert() again, until the queue is empty. The placement is a pure
 * function of its argument and does not touch the queue.
 */
#include "app/SecurityAlertQueue.h"

#include <algorithm>

namespace quillmere {

namespace {

constexpr double kAnchorGap = 8;
constexpr double kScreenMargin = 8;
constexpr double kCornerRightMargin = 12;

Rect visibleFrameOf(const std::optional<AlertScreen>& screen) { return screen ? screen->visibleFrame : Rect{}; }

}  // namespace

Rect securityAlertPanelFrame(const SecurityAlertPlacement& placement) {
  const double width = kSecurityAlertPanelWidth;
  const double height = kSecurityAlertPanelHeight;

  if (placement.menuBarIconShown && placement.anchor) {
    const Rect& anchor = *placement.anchor;
    std::optional<AlertScreen> screen = placement.mainScreen;
    for (const auto& candidate : placement.screens) {
      // The first screen the icon touches wins, even if more of it lies on a later one.
      if (intersection(candidate.frame, anchor)) {
        screen = candidate;
        break;
      }
    }
    Rect visible = visibleFrameOf(screen);
    // With a visible frame from 0 to 1920 and an icon at x 1800, 24 wide, centring gives 1642; the
    // right margin then pulls it back to 1572.
    double x = minX(anchor) + anchor.width / 2 - width / 2;
    if (x <= minX(visible) + kScreenMargin) x = minX(visible) + kScreenMargin;
    // On a screen too narrow for both margins the right one wins.
    if (x > maxX(visible) - width - kScreenMargin) x = maxX(visible) - width - kScreenMargin;
    // For a tray at the bottom the limit decides: an icon ending at 1080 over a visible frame
    // ending at 1056 gives min(1088, 976), so the panel sits at 976.
    double y = std::min(maxY(anchor) + kAnchorGap, maxY(visible) - height - kScreenMargin);
    return {x, y, width, height};
  }

  std::optional<AlertScreen> screen = placement.mainScreen;
  for (const auto& candidate : placement.screens) {
    if (containsPoint(candidate.frame, placement.pointer)) {
      screen = candidate;
      break;
    }
  }
  Rect visible = visibleFrameOf(screen);
  return {maxX(visible) - width - kCornerRightMargin, minY(visible) + kScreenMargin, width, height};
}

SecurityAlertQueue::SecurityAlertQueue(Environment environment)
    : env_(std::move(environment)), self_(std::make_shared<SecurityAlertQueue*>(this)) {}

SecurityAlertQueue::~SecurityAlertQueue() { dismissal_.cancel(); }

void SecurityAlertQueue::enqueue(HostSecurityAlert alert) {
  pending_.push_back(std::move(alert));
  showNextAlert();
}

void SecurityAlertQueue::showNextAlert() {
  if (isShowingAlert_ || pending_.empty()) return;
  // Set before show runs, so a notice raised from within that callback only joins the queue.
  isShowingAlert_ = true;
  shown_ = std::move(pending_.front());
  pending_.pop_front();
  if (env_.show) env_.show(*shown_);

  dismissal_.cancel();
  std::weak_ptr<SecurityAlertQueue*> weak = self_;
  dismissal_ = env_.mainExecutor.postAfter(kSecurityAlertSeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto& queue = **self;
    if (queue.env_.hide) queue.env_.hide();
    // Both resets must come before showNextAlert(), which returns at once while isShowingAlert_ is
    // true.
    queue.shown_.reset();
    queue.isShowingAlert_ = false;
    queue.showNextAlert();
  });
}

void SecurityAlertQueue::updateMenuBarAnchor(const Rect& anchor) {
  if (anchor.width > 0 && anchor.height > 0) anchor_ = anchor;
}

}  // namespace quillmere
