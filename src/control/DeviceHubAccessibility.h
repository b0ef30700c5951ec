#pragma once

// Accessibility reads shared by window discovery and the device-tool services: typed attribute
// reads in which every failure counts as no value, element frames, matching a listed window to
// its accessibility window, and the bounded breadth-first search of a window's tree.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // An integer, or a number without a fraction that fits one; anything else is no value.
  static std::optional<std::int64_t> integerAttribute(AccessibilityTree& tree, std::string_view attribute,
                                                      const AXElement& element);
  static std::optional<std::int64_t> integerValue(const AXValue& value);

  // From "AXPosition" and "AXSize"; nothing unless both read as a point and a size of finite numbers.
  static std::optional<Rect> frame(AccessibilityTree& tree, const AXElement& element);

  // The application's accessibility window that matches the rectangle.
  static std::optional<AXElement> accessibilityWindow(AccessibilityTree& tree, std::int32_t processID,
                                                      const Rect& rectangle);
  // The framed candidate nearest the rectangle (the earlier on a tie), when it is within the match
  // distance.
  static std::optional<AXElement> closestWindow(const std::vector<WindowCandidate>& candidates, const Rect& rectangle);
  // The framed candidate nearest the rectangle however far (the earlier on a tie), with its
  // distance; nothing when no candidate has a frame.
  static std::optional<std::pair<AXElement, double>> nearestWindow(const std::vector<WindowCandidate>& candidates,
                                                                   const Rect& rectangle);
  // The application's "AXWindows" with their frames; nothing when they cannot be read as elements.
  static std::optional<std::vector<WindowCandidate>> windowCandidates(AccessibilityTree& tree,
                                                                      const AXElement& application);
  // The first element under the window whose subrole marks an embedded device screen.
  static std::optional<AXElement> deviceContentGroup(AccessibilityTree& tree, const AXElement& window);

  // Breadth-first from `start` (depth 0): the first examined element that passes `test`. An
  // element's children are queued only when its depth is at most the deepest expanded depth and
  // `expands` (when given) allows it.
  static std::optional<AXElement> search(AccessibilityTree& tree, const AXElement& start, const ElementTest& test,
                                         const ElementTest& expands = nullptr);

  // One device row of a devices window's sidebar.
  struct SidebarDevice {
    // The row's identifier after "TableRow.Device." (a simulator's UDID).
    std::string identifier;
    // The values of the row's static texts, breadth first.
    std::vector<std::string> texts;
    bool isSelected = false;
    AXElement row;
  };
  static constexpr std::string_view kDeviceRowPrefix = "TableRow.Device.";
  // How deep below a row its static texts are read.
  static constexpr int kRowTextDepth = 4;

  // The sidebar's outline: the first "AXOutline" in the window, the device screen left unsearched.
  static std::optional<AXElement> sidebarOutline(AccessibilityTree& tree, const AXElement& window);
  // The sidebar's device rows, in row order; empty when there is no sidebar.
  static std::vector<SidebarDevice> sidebarDevices(AccessibilityTree& tree, const AXElement& window);
  // The row as a device, or nothing when no element of it carries a device identifier.
  static std::optional<SidebarDevice> sidebarDevice(AccessibilityTree& tree, const AXElement& row);
  // Selects the device's row in the sidebar; true when the outline took the selection.
  static bool selectSidebarDevice(AccessibilityTree& tree, const std::string& identifier, const AXElement& window);
  // The buttons among the children of the device screen's grandparent, in their order.
  static std::vector<AXElement> deviceToolbarButtons(AccessibilityTree& tree, const AXElement& window);
  // The element and its descendants down to `maximumDepth`, breadth first.
  static std::vector<AXElement> descendants(AccessibilityTree& tree, const AXElement& element, int maximumDepth);
  // The element's "AXImageData": the bytes, or the first bytes of a list; nothing otherwise.
  static std::optional<Bytes> imageData(AccessibilityTree& tree, const AXElement& element);
};

}  // namespace quillmere
