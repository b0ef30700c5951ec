/*
 * Tells whether a window shows device content by looking for a device content group in the
 * candidate closest to the given bounds, and reuses each answer by window number until its
 * lifetime has passed.
 */
#include "control/DeviceHubWindowClassifier.h"

namespace quillmere {

DeviceHubWindowClassifier::DeviceHubWindowClassifier(AccessibilityTree& accessibility, const Clock& clock)
    : accessibility_(accessibility), clock_(clock) {}

bool DeviceHubWindowClassifier::hostsDeviceContent(std::uint32_t windowNumber,
                                                   const std::vector<WindowCandidate>& candidates, const Rect& bounds) {
  {
    std::lock_guard guard(lock_);
    auto found = cache_.find(windowNumber);
    if (found != cache_.end() && clock_.steadySeconds() - found->second.checkedAt < lifetime) {
      return found->second.hostsDeviceContent;
    }
  }
  // Runs unlocked, so two callers may check one window at once and the later verdict stays.
  // Finding no close window is cached as false too.
  bool verdict = false;
  if (auto window = DeviceHubAccessibility::closestWindow(candidates, bounds)) {
    verdict = DeviceHubAccessibility::deviceContentGroup(accessibility_, *window).has_value();
  }
  std::lock_guard guard(lock_);
  cache_.insert_or_assign(windowNumber, Verdict{clock_.steadySeconds(), verdict});
  return verdict;
}

}  // namespace quillmere
