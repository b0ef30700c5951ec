#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/Clock.h"
#include "control/DeviceHubAccessibility.h"

namespace quillmere {

// Decides whether a window of the development tools' devices window embeds a device screen, and
// keeps each verdict for a while so that repeated window lists do not walk the other
// application's tree every time. Any thread; the search runs outside the lock, so two calls for
// one window may both search, and the later verdict is kept.
class DeviceHubWindowClassifier final {
 public:
  // Seconds a verdict is reused.
  static constexpr double lifetime = 5;

  DeviceHubWindowClassifier(AccessibilityTree& accessibility, const Clock& clock);

  // `candidates`: every accessibility window of the window's application with its frame, in the
  // application's order; `bounds`: the window's bounds from the window list.
  bool hostsDeviceContent(std::uint32_t windowNumber, const std::vector<WindowCandidate>& candidates,
                          const Rect& bounds);

 private:
  struct Verdict {
    double checkedAt = 0;
    bool hostsDeviceContent = false;
  };

  AccessibilityTree& accessibility_;
  const Clock& clock_;
  std::mutex lock_;
  std::map<std::uint32_t, Verdict> cache_;
};

}  // namespace quillmere
