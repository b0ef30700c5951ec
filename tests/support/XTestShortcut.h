#pragma once

// A handoff shortcut typed on an X display through XTest, as the user's keyboard would: its
// modifiers held, the key struck, the modifiers let go. For tests that link the Linux platform
// layer, whose key table it uses.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/X11KeyCodes.h"
#include "protocol/HandoffRecords.h"
#include "support/XTestHands.h"

namespace quillmere::test {

// False when the display cannot be opened or a key has no X key code.
inline bool pressShortcut(const std::string& display, const HandoffShortcut& shortcut) {
  std::vector<std::uint16_t> held;
  if (shortcut.modifierFlags & HandoffShortcut::kControlFlag) held.push_back(virtual_key::control);
  if (shortcut.modifierFlags & HandoffShortcut::kOptionFlag) held.push_back(virtual_key::option);
  if (shortcut.modifierFlags & HandoffShortcut::kShiftFlag) held.push_back(virtual_key::shift);
  if (shortcut.modifierFlags & HandoffShortcut::kCommandFlag) held.push_back(virtual_key::command);
  for (std::uint16_t key : held) {
    if (!x11KeyCodeForVirtualKey(key)) return false;
  }
  auto key = static_cast<std::uint16_t>(shortcut.keyCode);
  if (!x11KeyCodeForVirtualKey(key)) return false;
  XTestHands hands(display);
  if (!hands.ok()) return false;
  hands.chord(held, key);
  return true;
}

}  // namespace quillmere::test
