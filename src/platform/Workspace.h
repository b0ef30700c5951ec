#pragma once

// The running applications of the desktop: who they are, how they present themselves, which one is
// in front, and bringing one to the front.
//
// Threads: any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "base/Image.h"

namespace quillmere {

// How an application takes part in the desktop.
enum class ActivationPolicy : std::int32_t {
  regular = 0,     // ordinary windows, shown among the applications the user switches between
  accessory = 1,   // no ordinary windows of its own (a status-area or menu-bar application)
  prohibited = 2,  // no user interface
};

// One running application as it was when asked.
struct RunningApplication {
  std::int32_t processIdentifier = 0;
  // The name shown to people; nothing when the application has none of its own.
  std::optional<std::string> localizedName;
  // The application's identity among installed applications; nothing when it has none.
  std::optional<std::string> bundleIdentifier;
  ActivationPolicy activationPolicy = ActivationPolicy::regular;
  bool isHidden = false;

  bool operator==(const RunningApplication&) const = default;
};

namespace activation {
// Bring every window of the application forward, not just its main one.
inline constexpr std::uint32_t allWindows = 1;
}  // namespace activation

class Workspace {
 public:
  virtual ~Workspace() = default;

  // The application of that process; nothing when no application runs under it.
  virtual std::optional<RunningApplication> runningApplication(std::int32_t processID) = 0;
  // The application in front (the one that receives keys); nothing when none is.
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  // Brings the application to the front; false when it cannot be (not running, refused).
  virtual bool activate(std::int32_t processID, std::uint32_t options) = 0;
  // The application's own icon, at the largest size it offers; nothing when it shows none.
  virtual std::optional<Image> applicationIcon(std::int32_t processID) = 0;
};

}  // namespace quillmere
