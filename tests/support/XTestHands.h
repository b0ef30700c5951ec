#pragma once

// A person's keyboard and mouse on a test display: another client of the display that types and
// clicks through XTest, each step synchronised with the server so that it has happened on return.
// Tests that include this link the Linux platform library (the key table) and xcb-xtest.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/X11KeyCodes.h"

namespace quillmere::test {

// Virtual key codes of the keys tests type, as the host's key table names them.
namespace virtual_key {
constexpr std::uint16_t keyH = 4;
constexpr std::uint16_t keyZ = 6;
constexpr std::uint16_t keyQ = 12;
constexpr std::uint16_t keyW = 13;
constexpr std::uint16_t keyP = 35;
constexpr std::uint16_t keyK = 40;
constexpr std::uint16_t comma = 43;
constexpr std::uint16_t escape = 53;
constexpr std::uint16_t command = 55;
constexpr std::uint16_t shift = 56;
constexpr std::uint16_t option = 58;
constexpr std::uint16_t control = 59;
}  // namespace virtual_key

class XTestHands {
 public:
  explicit XTestHands(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~XTestHands() { xcb_disconnect(connection_); }
  XTestHands(const XTestHands&) = delete;
  XTestHands& operator=(const XTestHands&) = delete;

  bool ok() const { return !xcb_connection_has_error(connection_); }

  // Gives the window the keyboard focus, as the window manager would on a click.
  void focus(xcb_window_t window) {
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    sync();
  }
  // Holds the modifiers down (virtual key codes), strokes the key, and lets them go again.
  void chord(const std::vector<std::uint16_t>& modifiers, std::uint16_t key) {
    for (auto modifier : modifiers) send(modifier, true);
    send(key, true);
    send(key, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) send(*it, false);
  }
  // Moves the pointer to that point of the screen and clicks the first button there.
  void click(int x, int y) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    sync();
    for (auto kind : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
      xcb_test_fake_input(connection_, kind, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
      sync();
    }
  }

 private:
  void send(std::uint16_t virtualKey, bool down) {
    xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE,
                        x11KeyCodeForVirtualKey(virtualKey).value(), XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    sync();
  }
  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

  xcb_connection_t* connection_;
};

}  // namespace quillmere::test
