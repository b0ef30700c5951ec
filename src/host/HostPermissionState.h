#pragma once

namespace quillmere {

// The two grants the host needs.
struct HostPermissionState {
  bool screenCaptureGranted = false;
  bool accessibilityGranted = false;

  bool operator==(const HostPermissionState&) const = default;
};

}  // namespace quillmere
