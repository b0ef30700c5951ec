#pragma once

// The grants on an X11 desktop. Nothing is asked of the user there: window capture works when the
// X server offers the Composite extension (0.2 or later, which names window pixmaps), and input
// works when it offers XTEST and the accessibility tree reads what lies inside windows (the
// accessibility bus answers, through which menus and text fields are read). Each probe opens its own short connection,
// so a display that went away, or never was, reads as not granted.

#include <memory>
#include <string>

#include "platform/AccessibilityTree.h"
#include "platform/PermissionProbe.h"

namespace quillmere {

class X11PermissionProbe final : public PermissionProbe {
 public:
  // `displayName` as for XOpenDisplay; empty means $DISPLAY.
  X11PermissionProbe(std::string displayName, std::shared_ptr<AccessibilityTree> accessibility);

  bool screenCaptureGranted() override;
  bool accessibilityGranted() override;
  // XTEST alone: taps, typing and resizing need no accessibility bus.
  bool inputGranted() override;

 private:
  struct Extensions {
    bool composite = false;
    bool xtest = false;
  };
  Extensions readExtensions() const;

  std::string displayName_;
  std::shared_ptr<AccessibilityTree> accessibility_;
};

}  // namespace quillmere
