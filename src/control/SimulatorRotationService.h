#pragma once

// Turns the streamed iOS Simulator device to the left or right the way a user would: presses the
// Simulator's "Rotate Left" or "Rotate Right" menu command through accessibility, or, when that is
// not possible, types the command's shortcut (Command with an arrow key) into the window.
//
// Main thread only; stateless.

#include <cstdint>
#include <optional>
#include <string_view>

#include "control/RemoteInputInjectionService.h"
#include "platform/AccessibilityTree.h"
#include "protocol/MirrorWindow.h"
#include "protocol/RemoteControlValues.h"

namespace quillmere {

class SimulatorRotationService final {
 public:
  // The deepest level of the menu search; the menu bar's items are level 0.
  static constexpr int menuSearchDepthLimit = 5;
  static constexpr float axMessagingTimeout = 0.7f;
  static constexpr std::int64_t leftArrowVirtualKey = 123;
  static constexpr std::int64_t rightArrowVirtualKey = 124;

  using Direction = SimulatorRotationDirection;

  explicit SimulatorRotationService(AccessibilityTree& accessibility);

  // True when the menu command was pressed; false when the key chord was sent instead.
  bool rotate(Direction direction, const MirrorWindow& window, RemoteInputInjectionService& input,
              std::optional<Rect> screenFrame, std::uint64_t sequenceNumber);
  // Whether the direction's menu item was found and pressed without error.
  bool pressRotateMenuItem(Direction direction, std::int32_t processID);

  static std::string_view menuTitle(Direction direction);
  static std::int64_t shortcutKeyCode(Direction direction);
  static RemoteKey fallbackKey(Direction direction);

 private:
  // Breadth first under the menu bar: the first item with the direction's shortcut (Command
  // alone), else the first item whose title contains the direction's menu title.
  std::optional<AXElement> findItem(Direction direction, const AXElement& menuBar);

  AccessibilityTree& accessibility_;
};

}  // namespace quillmere
