/*
 * Turns raw attribute values of the accessibility tree into typed results, and uses them to find
 * windows, the embedded device screen, sidebar rows and toolbar buttons. The typed readers are the
 * base; search() and descendants() walk the tree through children(), and the finders build on
 * these walks. A missing value or one of the wrong type ends a lookup with nothing or an empty
 * list instead of an error. No state is kept: each call reads the tree anew, so an element found
 * earlier may have changed by the next read.
 */
#include "control/DeviceHubAccessibility.h"

#include <cmath>
#include <deque>
#include <utility>

namespace quillmere {

std::optional<std::string> DeviceHubAccessibility::stringAttribute(AccessibilityTree& tree, std::string_view attribute,
                                                                   const AXElement& element) {
  auto value = tree.copyAttributeValue(element, attribute);
  if (!value || !value->as<std::string>()) return std::nullopt;
  return *value->as<std::string>();
}

std::optional<AXElement> DeviceHubAccessibility::elementAttribute(AccessibilityTree& tree, std::string_view attribute,
                                                                  const AXElement& element) {
  auto value = tree.copyAttributeValue(element, attribute);
  // A null element counts as no value, so callers need no null check of their own.
  if (!value || !value->as<AXElement>() || value->as<AXElement>()->isNull()) return std::nullopt;
  return *value->as<AXElement>();
}

std::optional<std::vector<AXElement>> DeviceHubAccessibility::elementsAttribute(AccessibilityTree& tree,
                                                                                std::string_view attribute,
                                                                                const AXElement& element) {
  auto value = tree.copyAttributeValue(element, attribute);
  if (!value || !value->as<AXArray>()) return std::nullopt;
  std::vector<AXElement> elements;
  for (const AXValue& item : *value->as<AXArray>()) {
    const AXElement* itemElement = item.as<AXElement>();
    // One unfit item voids the whole list instead of being skipped, so callers do not work on a
    // partial list. A list without items still gives an empty vector, not nothing.
    if (!itemElement || itemElement->isNull()) return std::nullopt;
    elements.push_back(*itemElement);
  }
  return elements;
}

// Unreadable children count as none, which lets search() and descendants() treat a failing element
// as a leaf and go on with its siblings.
std::vector<AXElement> DeviceHubAccessibility::children(AccessibilityTree& tree, const AXElement& element) {
  return elementsAttribute(tree, ax::children, element).value_or(std::vector<AXElement>{});
}

// An integer is returned as it stands, without passing through double, which cannot hold every
// large value exactly. For a double, 3.0 gives 3, while 2.5, NaN and infinity give nothing; -2^63
// is exactly representable and is accepted.
std::optional<std::int64_t> DeviceHubAccessibility::integerValue(const AXValue& value) {
  if (const auto* integer = value.as<std::int64_t>()) return *integer;
  const double* number = value.as<double>();
  // 2^63 is the first double beyond the range; checked before converting, as converting a number
  // that does not fit is undefined.
  if (!number || !std::isfinite(*number) || std::trunc(*number) != *number || *number < -9223372036854775808.0 ||
      *number >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*number);
}

std::optional<std::int64_t> DeviceHubAccessibility::integerAttribute(AccessibilityTree& tree,
                                                                     std::string_view attribute,
                                                                     const AXElement& element) {
  auto value = tree.copyAttributeValue(element, attribute);
  if (!value) return std::nullopt;
  return integerValue(*value);
}

std::optional<Rect> DeviceHubAccessibility::frame(AccessibilityTree& tree, const AXElement& element) {
  auto position = tree.copyAttributeValue(element, ax::position);
  if (!position || !position->as<Point>()) return std::nullopt;
  auto size = tree.copyAttributeValue(element, ax::size);
  if (!size || !size->as<Size>()) return std::nullopt;
  Rect frame{position->as<Point>()->x, position->as<Point>()->y, size->as<Size>()->width, size->as<Size>()->height};
  // A frame that is not a place on a screen cannot be compared with one.
  if (!isFinite(frame)) return std::nullopt;
  return frame;
}

std::optional<AXElement> DeviceHubAccessibility::accessibilityWindow(AccessibilityTree& tree, std::int32_t processID,
                                                                     const Rect& rectangle) {
  // The timeout is set before the windows are read so that it can cover that read. Its result is
  // ignored: a refusal does not stop the lookup.
  AXElement application = tree.applicationElement(processID);
  (void)tree.setMessagingTimeout(application, kMessagingTimeout);
  auto candidates = windowCandidates(tree, application);
  if (!candidates) return std::nullopt;
  return closestWindow(*candidates, rectangle);
}

std::optional<std::vector<WindowCandidate>> DeviceHubAccessibility::windowCandidates(AccessibilityTree& tree,
                                                                                     const AXElement& application) {
  auto windows = elementsAttribute(tree, ax::windows, application);
  if (!windows) return std::nullopt;
  std::vector<WindowCandidate> candidates;
  // A window whose frame cannot be read stays in the list without one; nearestWindow() passes over
  // it.
  for (const AXElement& window : *windows) candidates.push_back(WindowCandidate{window, frame(tree, window)});
  return candidates;
}

std::optional<std::pair<AXElement, double>> DeviceHubAccessibility::nearestWindow(
    const std::vector<WindowCandidate>& candidates, const Rect& rectangle) {
  const WindowCandidate* best = nullptr;
  double bestDistance = 0;
  for (const WindowCandidate& candidate : candidates) {
    if (!candidate.frame) continue;
    double distance = frameDistance(*candidate.frame, rectangle);
    // Strictly less, so the earlier of two equally near candidates stays.
    if (!best || distance < bestDistance) {
      best = &candidate;
      bestDistance = distance;
    }
  }
  if (!best) return std::nullopt;
  return std::pair{best->element, bestDistance};
}

std::optional<AXElement> DeviceHubAccessibility::closestWindow(const std::vector<WindowCandidate>& candidates,
                                                               const Rect& rectangle) {
  auto nearest = nearestWindow(candidates, rectangle);
  // Written as a negated comparison so that a NaN distance is refused too. A distance of exactly
  // 12 matches, 12.5 does not.
  if (!nearest || !(nearest->second <= kMatchDistance)) return std::nullopt;
  return nearest->first;
}

std::optional<AXElement> DeviceHubAccessibility::deviceContentGroup(AccessibilityTree& tree, const AXElement& window) {
  (void)tree.setMessagingTimeout(window, kMessagingTimeout);
  // The window itself is examined first. A subrole that cannot be read compares unequal to the
  // constant, so such an element does not match but is still expanded.
  return search(tree, window, [&](const AXElement& element) {
    return stringAttribute(tree, ax::subrole, element) == kDeviceContentSubrole;
  });
}

std::optional<AXElement> DeviceHubAccessibility::search(AccessibilityTree& tree, const AXElement& start,
                                                        const ElementTest& test, const ElementTest& expands) {
  std::deque<std::pair<AXElement, int>> queue;
  queue.emplace_back(start, 0);
  while (!queue.empty()) {
    // Taken out by value before the pop, which destroys the front entry.
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    // Tested before the two limits below, so an element that may not be expanded can still be the
    // result.
    if (test(element)) return element;
    // An element at depth 9 still queues its children at depth 10; those are tested and go no
    // further. Visited elements are not remembered, so this bound is also what ends the walk
    // should the tree lead back to itself.
    if (depth > kDeepestExpandedDepth || (expands && !expands(element))) continue;
    for (AXElement& child : children(tree, element)) queue.emplace_back(std::move(child), depth + 1);
  }
  return std::nullopt;
}

namespace {

bool isDeviceScreen(AccessibilityTree& tree, const AXElement& element) {
  return DeviceHubAccessibility::stringAttribute(tree, ax::subrole, element) ==
         DeviceHubAccessibility::kDeviceContentSubrole;
}

bool hasDeviceIdentifier(AccessibilityTree& tree, const AXElement& element) {
  auto identifier = DeviceHubAccessibility::stringAttribute(tree, ax::identifier, element);
  return identifier && identifier->starts_with(DeviceHubAccessibility::kDeviceRowPrefix);
}

}  // namespace

// Expansion stops at the device screen, so an outline inside the embedded device cannot be
// mistaken for the sidebar, and its subtree costs no reads.
std::optional<AXElement> DeviceHubAccessibility::sidebarOutline(AccessibilityTree& tree, const AXElement& window) {
  return search(
      tree, window,
      [&](const AXElement& element) { return stringAttribute(tree, ax::role, element) == ax::outlineRole; },
      [&](const AXElement& element) { return !isDeviceScreen(tree, element); });
}

std::vector<DeviceHubAccessibility::SidebarDevice> DeviceHubAccessibility::sidebarDevices(AccessibilityTree& tree,
                                                                                          const AXElement& window) {
  std::vector<SidebarDevice> devices;
  auto outline = sidebarOutline(tree, window);
  if (!outline) return devices;
  // The rows come from the outline's own row list, not from its children. Rows that carry no
  // device identifier are left out.
  for (const AXElement& row : elementsAttribute(tree, ax::rows, *outline).value_or(std::vector<AXElement>{})) {
    if (auto device = sidebarDevice(tree, row)) devices.push_back(std::move(*device));
  }
  return devices;
}

// The identifier may sit on the row or on an element inside it, so the row is tried first and its
// subtree searched next. Texts and selection are read from the row in both cases, so a text beside
// the carrier counts too.
std::optional<DeviceHubAccessibility::SidebarDevice> DeviceHubAccessibility::sidebarDevice(AccessibilityTree& tree,
                                                                                           const AXElement& row) {
  std::optional<AXElement> carrier;
  if (hasDeviceIdentifier(tree, row)) {
    carrier = row;
  } else {
    carrier = search(
        tree, row, [&](const AXElement& element) { return hasDeviceIdentifier(tree, element); },
        [&](const AXElement& element) { return !isDeviceScreen(tree, element); });
  }
  if (!carrier) return std::nullopt;
  // Read again: the element may have changed since the search looked at it.
  auto identifier = stringAttribute(tree, ax::identifier, *carrier);
  if (!identifier) return std::nullopt;
  SidebarDevice device;
  // The prefix is 16 characters long: "TableRow.Device.ABC" gives "ABC", and the bare prefix gives
  // an empty identifier.
  device.identifier = identifier->size() > kDeviceRowPrefix.size() ? identifier->substr(kDeviceRowPrefix.size()) : "";
  for (const AXElement& element : descendants(tree, row, kRowTextDepth)) {
    if (stringAttribute(tree, ax::role, element) != ax::staticTextRole) continue;
    if (auto text = stringAttribute(tree, ax::value, element)) device.texts.push_back(std::move(*text));
  }
  auto selected = tree.copyAttributeValue(row, ax::selected);
  // A missing value, or one that is not a bool, counts as not selected.
  device.isSelected = selected && selected->as<bool>() && *selected->as<bool>();
  // The row and not the carrier, as selectSidebarDevice() hands this element to the outline as the
  // row to select.
  device.row = row;
  return device;
}

bool DeviceHubAccessibility::selectSidebarDevice(AccessibilityTree& tree, const std::string& identifier,
                                                 const AXElement& window) {
  auto outline = sidebarOutline(tree, window);
  if (!outline) return false;
  for (const SidebarDevice& device : sidebarDevices(tree, window)) {
    if (device.identifier != identifier) continue;
    // The selection is set on the outline, as a list holding this one row. The first row with the
    // identifier decides the result; when the outline refuses it, later rows are not tried.
    return tree.setAttributeValue(*outline, ax::selectedRows, AXValue(AXArray{AXValue(device.row)})) ==
           AXError::success;
  }
  return false;
}

// Climbs from the device screen to its parent's parent and filters that element's children; a
// missing step on the way gives an empty list. Order matters to callers: DeviceHubControlService
// refers to a button by its position in this list.
std::vector<AXElement> DeviceHubAccessibility::deviceToolbarButtons(AccessibilityTree& tree, const AXElement& window) {
  std::vector<AXElement> buttons;
  auto screen = deviceContentGroup(tree, window);
  if (!screen) return buttons;
  auto parent = elementAttribute(tree, ax::parent, *screen);
  if (!parent) return buttons;
  auto grandparent = elementAttribute(tree, ax::parent, *parent);
  if (!grandparent) return buttons;
  for (AXElement& child : children(tree, *grandparent)) {
    if (stringAttribute(tree, ax::role, child) == ax::buttonRole) buttons.push_back(std::move(child));
  }
  return buttons;
}

// Each pass handles one level, so the result is sorted by depth. A maximumDepth of 0 gives the
// element alone, 4 gives it and four levels below. Unlike the sidebar searches, this walk does not
// stop at a device screen.
std::vector<AXElement> DeviceHubAccessibility::descendants(AccessibilityTree& tree, const AXElement& element,
                                                           int maximumDepth) {
  std::vector<AXElement> found{element};
  std::vector<AXElement> level{element};
  for (int depth = 1; depth <= maximumDepth && !level.empty(); ++depth) {
    std::vector<AXElement> next;
    for (const AXElement& parent : level) {
      for (AXElement& child : children(tree, parent)) next.push_back(std::move(child));
    }
    // Copied before the move below, which takes the contents of next away.
    found.insert(found.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return found;
}

std::optional<Bytes> DeviceHubAccessibility::imageData(AccessibilityTree& tree, const AXElement& element) {
  auto value = tree.copyAttributeValue(element, ax::imageData);
  if (!value) return std::nullopt;
  if (const Bytes* bytes = value->as<Bytes>()) return *bytes;
  // Items that are not bytes are passed over here, whereas elementsAttribute() would give up on
  // the whole list.
  if (const AXArray* list = value->as<AXArray>()) {
    for (const AXValue& item : *list) {
      if (const Bytes* bytes = item.as<Bytes>()) return *bytes;
    }
  }
  return std::nullopt;
}

}  // namespace quillmere
