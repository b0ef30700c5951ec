#pragma once

// The windows the host offers its clients and the one chosen among them: the list as the last
// discovery installed it, the selected window's number, when the list was last replaced (on the
// steady clock, so that a discovery pass that began before knows its result is stale) and when it
// was last refreshed (the wall clock, which a window-list request compares with).
//
// Confined to the main executor. The owner is told after every change of the list or the
// selection; the concerns read it, and the host writes it.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/Date.h"
#include "protocol/MirrorWindow.h"

namespace quillmere {

class WindowSelection {
 public:
  explicit WindowSelection(Clock& clock) : clock_(clock) {}
  WindowSelection(const WindowSelection&) = delete;
  WindowSelection& operator=(const WindowSelection&) = delete;

  // Discovery order.
  const std::vector<MirrorWindow>& windows() const { return windows_; }
  std::optional<std::uint32_t> selectedWindowID() const { return selectedWindowID_; }
  // The first listed window with the selected number; none without a selection or when it is not
  // listed.
  const MirrorWindow* selectedWindow() const;
  const MirrorWindow* find(std::uint32_t windowID) const;
  const std::optional<Date>& lastRefreshDate() const { return lastRefreshDate_; }
  // Whether the list was replaced after `steadySeconds`.
  bool windowsReplacedSince(double steadySeconds) const { return windowsReplacedAt_ > steadySeconds; }

  // Called after each change of the list or the selection.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
  // Replaces the list; a pass that began before gives its waiters none.
  void assign(std::vector<MirrorWindow> windows);
  // Keeps `window` at the end of the list, which the last look lacked.
  void append(MirrorWindow window);
  // The list is a fresh look at the desktop.
  void markRefreshed() { lastRefreshDate_ = clock_.now(); }
  void select(std::optional<std::uint32_t> windowID);

 private:
  void changed();

  Clock& clock_;
  std::vector<MirrorWindow> windows_;
  std::optional<std::uint32_t> selectedWindowID_;
  double windowsReplacedAt_ = 0;
  std::optional<Date> lastRefreshDate_;
  std::function<void()> onChange_;
};

}  // namespace quillmere
