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
    if (!itemElement || itemElement->isNull()) return std::nullopt;
    elements.push_back(*itemElement);
  }
  return elements;
}

std::vector<AXElement> DeviceHubAccessibility::children(AccessibilityTree& tree, const AXElement& element) {
  return elementsAttribute(tree, ax::children, element).value_or(std::vector<AXElement>{});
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
  AXElement application = tree.applicationElement(processID);
  (void)tree.setMessagingTimeout(application, kMessagingTimeout);
  auto windows = elementsAttribute(tree, ax::windows, application);
  if (!windows) return std::nullopt;
  std::vector<WindowCandidate> candidates;
  for (const AXElement& window : *windows) candidates.push_back(WindowCandidate{window, frame(tree, window)});
  return closestWindow(candidates, rectangle);
}

std::optional<AXElement> DeviceHubAccessibility::closestWindow(const std::vector<WindowCandidate>& candidates,
                                                               const Rect& rectangle) {
  const WindowCandidate* best = nullptr;
  double bestDistance = 0;
  for (const WindowCandidate& candidate : candidates) {
    if (!candidate.frame) continue;
    double distance = frameDistance(*candidate.frame, rectangle);
    if (!best || distance < bestDistance) {
      best = &candidate;
      bestDistance = distance;
    }
  }
  if (!best || !(bestDistance <= kMatchDistance)) return std::nullopt;
  return best->element;
}

std::optional<AXElement> DeviceHubAccessibility::deviceContentGroup(AccessibilityTree& tree, const AXElement& window) {
  (void)tree.setMessagingTimeout(window, kMessagingTimeout);
  return search(tree, window, [&](const AXElement& element) {
    return stringAttribute(tree, ax::subrole, element) == kDeviceContentSubrole;
  });
}

std::optional<AXElement> DeviceHubAccessibility::search(AccessibilityTree& tree, const AXElement& start,
                                                        const ElementTest& test, const ElementTest& expands) {
  std::deque<std::pair<AXElement, int>> queue;
  queue.emplace_back(start, 0);
  while (!queue.empty()) {
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    if (test(element)) return element;
    if (depth > kDeepestExpandedDepth || (expands && !expands(element))) continue;
    for (AXElement& child : children(tree, element)) queue.emplace_back(std::move(child), depth + 1);
  }
  return std::nullopt;
}

}  // namespace quillmere
