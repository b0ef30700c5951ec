#pragma once

// The screens of the desktop and the part of each that windows may use.
//
// Coordinates: unlike window bounds and accessibility positions, screen rectangles are in the
// screen space: global points with the origin at the bottom-left corner of the primary screen and
// y growing upwards. A rectangle (x, y, w, h) of the screen space lies at (x, H - y - h, w, h) in
// the top-left space, H being the primary screen's height.
//
// Threads: any thread.

#include <optional>
#include <vector>

#include "base/Json.h"

namespace quillmere {

struct Screen {
  Rect frame;
  // The frame less what panels, docks and menu bars keep for themselves.
  Rect visibleFrame;

  bool operator==(const Screen&) const = default;
};

class ScreenLayout {
 public:
  virtual ~ScreenLayout() = default;

  // Every screen, the primary one first; empty when none can be read.
  virtual std::vector<Screen> screens() = 0;
  // The screen of the window that has the keyboard focus, else the primary one; nothing when
  // there is no screen.
  virtual std::optional<Screen> mainScreen() = 0;
};

}  // namespace quillmere
