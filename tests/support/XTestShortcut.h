#pragma once

// A shortcut typed on an X display through XTest by a client of its own, as the user's keyboard
// would: its modifiers held, the key struck, the modifiers let go. For tests that link the Linux
// platform layer, whose key table it uses.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/X11KeyCodes.h"
#include "protocol/HandoffRecords.h"

namespace quillmere::test {

// False when the display cannot be opened or a key has no X key code.
inline bool pressShortcut(const std::string& display, const HandoffShortcut& shortcut) {
  std::vector<std::uint32_t> held;  // virtual keys: control, option, shift, command
  if (shortcut.modifierFlags & HandoffShortcut::kControlFlag) held.push_back(59);
  if (shortcut.modifierFlags & HandoffShortcut::kOptionFlag) held.push_back(58);
  if (shortcut.modifierFlags & HandoffShortcut::kShiftFlag) held.push_back(56);
  if (shortcut.modifierFlags & HandoffShortcut::kCommandFlag) held.push_back(55);
  for (std::uint32_t key : held) {
    if (!x11KeyCodeForVirtualKey(key)) return false;
  }
  if (!x11KeyCodeForVirtualKey(shortcut.keyCode)) return false;

  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return false;
  }
  auto key = [&](std::uint32_t virtualKey, bool down) {
    xcb_test_fake_input(connection, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *x11KeyCodeForVirtualKey(virtualKey),
                        XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
  };
  for (std::uint32_t modifier : held) key(modifier, true);
  key(shortcut.keyCode, true);
  key(shortcut.keyCode, false);
  for (auto it = held.rbegin(); it != held.rend(); ++it) key(*it, false);
  // A round trip, so that the server has every event before the connection goes.
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  xcb_disconnect(connection);
  return true;
}

}  // namespace quillmere::test
