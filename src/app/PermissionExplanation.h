#pragma once

// What the permission buttons show on Linux, where there are no privacy panes to open: how the
// host's two grants come about on the desktop in use.

#include <string>
#include <string_view>

namespace quillmere {

// Window capture (the X server's Composite extension), and input with the reading of other
// programs' controls (the XTEST extension and the accessibility bus).
enum class PermissionPane { screenCapture, accessibility };

struct PermissionExplanation {
  std::string title;
  std::string text;

  bool operator==(const PermissionExplanation&) const = default;
};

// `desktop` as $XDG_CURRENT_DESKTOP gives it ("GNOME", "ubuntu:GNOME", "KDE", ...); the steps to
// turn the accessibility bus on follow it, with general steps for any other desktop.
// `inputGranted`: for accessibility that is not granted, whether input works all the same (only the
// accessibility bus is missing).
PermissionExplanation permissionExplanation(PermissionPane pane, bool granted, std::string_view desktop,
                                            bool inputGranted = false);

}  // namespace quillmere
