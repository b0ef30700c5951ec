#pragma once

// The security notices without their panel: raised notices wait in order and show one at a time
// for four seconds each, and the panel's place on screen. Main executor only.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/Executor.h"
#include "host/HostCoordinator.h"
#include "platform/Geometry.h"

namespace quillmere {

inline constexpr double kSecurityAlertPanelWidth = 340;
inline constexpr double kSecurityAlertPanelHeight = 72;
inline constexpr double kSecurityAlertSeconds = 4.0;

// A screen as the panel's placement sees it, in global coordinates with y growing downwards.
struct AlertScreen {
  Rect frame;
  // The frame less what panels and docks keep for themselves.
  Rect visibleFrame;

  bool operator==(const AlertScreen&) const = default;
};

struct SecurityAlertPlacement {
  // The tray icon is turned on and its rectangle is known.
  bool menuBarIconShown = true;
  std::optional<Rect> anchor;
  // In the platform's order.
  std::vector<AlertScreen> screens;
  // The primary screen, for an anchor or pointer on no screen.
  std::optional<AlertScreen> mainScreen;
  Point pointer;
};

// 8 points under the tray icon, centred on it, kept 8 points inside the visible frame of the
// icon's screen; without a known icon, at the top right of the visible frame of the pointer's
// screen, 12 points from the right and 8 from the top. Always 340 x 72.
Rect securityAlertPanelFrame(const SecurityAlertPlacement& placement);

class SecurityAlertQueue final : public HostSecurityAlertPresenter {
 public:
  struct Environment {
    Executor& mainExecutor;
    // Puts the notice on screen, replacing any notice shown before.
    std::function<void(const HostSecurityAlert&)> show;
    // Takes the panel off screen.
    std::function<void()> hide;
  };

  explicit SecurityAlertQueue(Environment environment);
  ~SecurityAlertQueue() override;
  SecurityAlertQueue(const SecurityAlertQueue&) = delete;
  SecurityAlertQueue& operator=(const SecurityAlertQueue&) = delete;

  // Queues the notice and shows it at once unless one is showing. A notice on screen keeps its
  // time: raising another does not extend it.
  void enqueue(HostSecurityAlert alert) override;

  bool isShowingAlert() const { return isShowingAlert_; }
  const std::optional<HostSecurityAlert>& shownAlert() const { return shown_; }
  const std::deque<HostSecurityAlert>& pendingAlerts() const { return pending_; }

  // The tray icon's rectangle; one without area (an icon not laid out yet) keeps the last good one.
  void updateMenuBarAnchor(const Rect& anchor);
  const std::optional<Rect>& menuBarAnchorRect() const { return anchor_; }

 private:
  void showNextAlert();

  Environment env_;
  std::deque<HostSecurityAlert> pending_;
  std::optional<HostSecurityAlert> shown_;
  bool isShowingAlert_ = false;
  TaskHandle dismissal_;
  std::optional<Rect> anchor_;
  std::shared_ptr<SecurityAlertQueue*> self_;
};

}  // namespace quillmere
