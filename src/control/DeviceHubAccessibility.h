#pragma once

// Accessibility reads shared by window discovery and the device-tool services: typed attribute
// reads in which every failure counts as no value, element frames, matching a listed window to
// its accessibility window, and the bounded breadth-first search of a window's tree.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AccessibilityTree.h"

namespace quillmere {

// An accessibility window with its frame, when the frame could be read.
struct WindowCandidate {
  AXElement element;
  std::optional<Rect> frame;
};

class DeviceHubAccessibility {
 public:
  DeviceHubAccessibility() = delete;

  // Messaging timeout for the device tools' elements.
  static constexpr float kMessagingTimeout = 0.5f;
  // The deepest depth whose elements are still expanded; their children, one deeper, are
  // examined but not expanded.
  static constexpr int kDeepestExpandedDepth = 9;
  // The largest frame distance at which an accessibility window matches a listed window.
  static constexpr double kMatchDistance = 12;
  static constexpr std::string_view kDeviceContentSubrole = "iOSContentGroup";

  using ElementTest = std::function<bool(const AXElement&)>;

  static std::optional<std::string> stringAttribute(AccessibilityTree& tree, std::string_view attribute,
                                                    const AXElement& element);
  static std::optional<AXElement> elementAttribute(AccessibilityTree& tree, std::string_view attribute,
                                                   const AXElement& element);
  // The value when it is a list of elements and nothing else.
  static std::optional<std::vector<AXElement>> elementsAttribute(AccessibilityTree& tree, std::string_view attribute,
                                                                 const AXElement& element);
  static std::vector<AXElement> children(AccessibilityTree& tree, const AXElement& element);

  // From "AXPosition" and "AXSize"; nothing unless both read as a point and a size of finite numbers.
  static std::optional<Rect> frame(AccessibilityTree& tree, const AXElement& element);

  // The application's accessibility window that matches the rectangle.
  static std::optional<AXElement> accessibilityWindow(AccessibilityTree& tree, std::int32_t processID,
                                                      const Rect& rectangle);
  // The framed candidate nearest the rectangle (the earlier on a tie), when it is within the match
  // distance.
  static std::optional<AXElement> closestWindow(const std::vector<WindowCandidate>& candidates, const Rect& rectangle);
  // The first element under the window whose subrole marks an embedded device screen.
  static std::optional<AXElement> deviceContentGroup(AccessibilityTree& tree, const AXElement& window);

  // Breadth-first from `start` (depth 0): the first examined element that passes `test`. An
  // element's children are queued only when its depth is at most the deepest expanded depth and
  // `expands` (when given) allows it.
  static std::optional<AXElement> search(AccessibilityTree& tree, const AXElement& start, const ElementTest& test,
                                         const ElementTest& expands = nullptr);
};

}  // namespace quillmere
