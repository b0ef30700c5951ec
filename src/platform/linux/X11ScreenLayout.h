#pragma once

// The screens of an X11 desktop: the RandR monitors (the primary one first; the whole root window
// without RandR). A screen's visible frame is its frame less the struts that docks and panels
// reserve at its edges (_NET_WM_STRUT_PARTIAL, else _NET_WM_STRUT); when no window reserves any,
// the window manager's work area bounds it. The main screen is the one holding most of the active
// window.

#include <memory>

#include "platform/ScreenLayout.h"
#include "platform/linux/X11Desktop.h"

namespace quillmere {

class X11ScreenLayout final : public ScreenLayout {
 public:
  explicit X11ScreenLayout(std::shared_ptr<X11Desktop> desktop);

  std::vector<Screen> screens() override;
  std::optional<Screen> mainScreen() override;

 private:
  // Frames and visible frames in root coordinates (top-left origin).
  std::vector<Screen> rootScreens();

  std::shared_ptr<X11Desktop> desktop_;
};

}  // namespace quillmere
