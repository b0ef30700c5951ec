/*
 * Rotates a simulator by finding and pressing a menu item in the application's accessibility tree,
 * or else by handing a key chord to the input service. The menu way is tried first, and a missing
 * menu bar, a missing item or a failed press all come back as false and lead to the chord. Both
 * ways derive their arrow key from the same direction.
 */
#include "control/SimulatorRotationService.h"

#include <deque>
#include <utility>

#include "control/DeviceHubAccessibility.h"
#include "control/LocalizedText.h"
#include "protocol/RemoteControlMessage.h"

namespace quillmere {

SimulatorRotationService::SimulatorRotationService(AccessibilityTree& accessibility) : accessibility_(accessibility) {}

std::string_view SimulatorRotationService::menuTitle(Direction direction) {
  return direction == Direction::left ? "Rotate Left" : "Rotate Right";
}

std::int64_t SimulatorRotationService::shortcutKeyCode(Direction direction) {
  return direction == Direction::left ? leftArrowVirtualKey : rightArrowVirtualKey;
}

RemoteKey SimulatorRotationService::fallbackKey(Direction direction) {
  return direction == Direction::left ? RemoteKey::leftArrow : RemoteKey::rightArrow;
}

bool SimulatorRotationService::rotate(Direction direction, const MirrorWindow& window,
                                      RemoteInputInjectionService& input, std::optional<Rect> screenFrame,
                                      std::uint64_t sequenceNumber) {
  // The trust test comes first, so an untrusted process goes straight to the chord without
  // querying the tree.
  if (accessibility_.isProcessTrusted() && pressRotateMenuItem(direction, window.processID)) return true;
  control::Input chord;
  chord.kind = RemoteControlMessage::Kind::keyChord;
  chord.sequenceNumber = sequenceNumber;
  chord.key = fallbackKey(direction);
  chord.modifiers = {RemoteControlMessage::Modifier::command};
  input.handle(std::move(chord), window, screenFrame);
  // Tells only that the chord was used; whether it turned the device is not known here.
  return false;
}

bool SimulatorRotationService::pressRotateMenuItem(Direction direction, std::int32_t processID) {
  AXElement application = accessibility_.applicationElement(processID);
  (void)accessibility_.setMessagingTimeout(application, axMessagingTimeout);
  auto menuBar = DeviceHubAccessibility::elementAttribute(accessibility_, ax::menuBar, application);
  if (!menuBar) return false;
  std::optional<AXElement> item = findItem(direction, *menuBar);
  if (!item) return false;
  return accessibility_.performAction(*item, ax::pressAction) == AXError::success;
}

std::optional<AXElement> SimulatorRotationService::findItem(Direction direction, const AXElement& menuBar) {
  // Each element travels with its depth, so the search can stop descending without tracking levels
  // separately.
  std::deque<std::pair<AXElement, int>> queue;
  for (const AXElement& item : DeviceHubAccessibility::children(accessibility_, menuBar)) queue.emplace_back(item, 0);
  std::optional<AXElement> titleMatch;
  while (!queue.empty()) {
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    // An item without a shortcut key gives an empty optional, which equals no key code, and goes
    // on to the title test.
    auto key = DeviceHubAccessibility::integerAttribute(accessibility_, ax::menuItemCmdVirtualKey, element);
    if (key == shortcutKeyCode(direction)) {
      // Modifiers of 0 mean Command alone; an item that says nothing about them counts as that.
      auto modifiers = DeviceHubAccessibility::integerAttribute(accessibility_, ax::menuItemCmdModifiers, element);
      // A shortcut match wins at once, even over a title match found earlier, because it does not
      // depend on the language of the menus.
      if (!modifiers || *modifiers == 0) return element;
    }
    // Keeps the first title match but searches on, since a later item may still carry the
    // shortcut.
    if (!titleMatch) {
      auto title = DeviceHubAccessibility::stringAttribute(accessibility_, ax::title, element);
      if (title && localizedCaseInsensitiveContains(*title, menuTitle(direction))) titleMatch = element;
    }
    // Elements at depth 5 are still tested, but their children are not queued, which bounds the
    // number of accessibility queries.
    if (depth < menuSearchDepthLimit) {
      for (const AXElement& child : DeviceHubAccessibility::children(accessibility_, element)) {
        queue.emplace_back(child, depth + 1);
      }
    }
  }
  return titleMatch;
}

}  // namespace quillmere
