#pragma once

// The host's two grants as the desktop gives them: whether it may capture other programs' windows,
// and whether it may send them input and read their controls.
//
// Threads: any thread. A probe may ask the display server, so it is not for a tight loop.

namespace quillmere {

class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;

  virtual bool screenCaptureGranted() = 0;
  virtual bool accessibilityGranted() = 0;
  // Input alone: where reading other programs' controls is a grant of its own, input may work
  // without it.
  virtual bool inputGranted() { return accessibilityGranted(); }
};

}  // namespace quillmere
