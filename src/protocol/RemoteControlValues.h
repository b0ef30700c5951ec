#pragma once

// The values a control message carries that other records and services name too (a menu
// shortcut's modifiers, the stream's network profile, the keys the host presses itself), apart
// from the message, so that those readers are not recompiled with every control kind added.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/Json.h"

namespace quillmere {

enum class RemoteKey { deleteBackward, returnKey, tab, escape, leftArrow, rightArrow, upArrow, downArrow };

enum class RemoteModifier { shift, control, option, command };

enum class RemoteScrollPhase { began, changed, ended, cancelled, momentumBegan, momentumChanged, momentumEnded };

enum class RemoteNetworkProfile { standard, cellular };

enum class SimulatorRotationDirection { left, right };

// The Mac virtual key code each special key is posted with.
constexpr std::uint16_t virtualKeyCode(RemoteKey key) {
  switch (key) {
    case RemoteKey::deleteBackward:
      return 51;
    case RemoteKey::returnKey:
      return 36;
    case RemoteKey::tab:
      return 48;
    case RemoteKey::escape:
      return 53;
    case RemoteKey::leftArrow:
      return 123;
    case RemoteKey::rightArrow:
      return 124;
    case RemoteKey::upArrow:
      return 126;
    case RemoteKey::downArrow:
      return 125;
  }
  return 0;
}

template <>
struct EnumCases<RemoteKey> {
  static constexpr std::array names{"deleteBackward", "returnKey",  "tab",     "escape",
                                    "leftArrow",      "rightArrow", "upArrow", "downArrow"};
};

template <>
struct EnumCases<RemoteModifier> {
  static constexpr std::array names{"shift", "control", "option", "command"};
};

template <>
struct EnumCases<RemoteScrollPhase> {
  static constexpr std::array names{"began",         "changed",         "ended",        "cancelled",
                                    "momentumBegan", "momentumChanged", "momentumEnded"};
};

template <>
struct EnumCases<RemoteNetworkProfile> {
  static constexpr std::array names{"standard", "cellular"};
};

template <>
struct EnumCases<SimulatorRotationDirection> {
  static constexpr std::array names{"left", "right"};
};

static_assert(EnumCases<RemoteScrollPhase>::names.size() ==
              static_cast<std::size_t>(RemoteScrollPhase::momentumEnded) + 1);

}  // namespace quillmere
