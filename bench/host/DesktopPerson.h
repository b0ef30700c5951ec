#pragma once

// A person at the benchmark's display, for the host that runs as a user runs it: finds windows by
// their titles, brings one forward, presses keys through XTest, and reads the QR codes the screen
// shows, as a phone's camera held to it would.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/Image.h"
#include "support/QRCodeReader.h"
#include "support/XTestHands.h"

namespace quillmere::bench {

class DesktopPerson {
 public:
  // `authority`: the display's cookie file, which both connections read through XAUTHORITY.
  DesktopPerson(const std::string& display, const std::string& authority)
      : connection_(connect(display, authority)), hands_(display) {
    if (xcb_connection_has_error(connection_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  }
  ~DesktopPerson() { xcb_disconnect(connection_); }
  DesktopPerson(const DesktopPerson&) = delete;
  DesktopPerson& operator=(const DesktopPerson&) = delete;

  bool ok() const { return screen_ && hands_.ok(); }
  xcb_connection_t* connection() const { return connection_; }

  // The managed window of that title, when the window manager lists one.
  std::optional<xcb_window_t> windowTitled(const std::string& title) {
    auto* list = property(screen_->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 4096);
    std::optional<xcb_window_t> found;
    if (list) {
      const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
      const int count = xcb_get_property_value_length(list) / 4;
      for (int index = 0; index < count && !found; ++index) {
        if (titleOf(windows[index]) == title) found = windows[index];
      }
    }
    std::free(list);
    return found;
  }

  bool isActive(xcb_window_t window) {
    auto* active = property(screen_->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1);
    const bool is = active && xcb_get_property_value_length(active) == 4 &&
                    *static_cast<const xcb_window_t*>(xcb_get_property_value(active)) == window;
    std::free(active);
    return is;
  }

  // Asks the window manager to bring the window forward with the keyboard focus, as a click on it does.
  void bringForward(xcb_window_t window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2;  // from a pager: the person asked for it
    xcb_send_event(connection_, 0, screen_->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    sync();
  }

  std::optional<int> height(xcb_window_t window) {
    auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    std::optional<int> found;
    if (geometry) found = geometry->height;
    std::free(geometry);
    return found;
  }

  void chord(const std::vector<std::uint16_t>& modifiers, std::uint16_t key) { hands_.chord(modifiers, key); }

  // The QR codes the whole screen shows.
  std::vector<std::string> qrCodesOnScreen() {
    const std::uint16_t width = screen_->width_in_pixels;
    const std::uint16_t height = screen_->height_in_pixels;
    auto* reply = xcb_get_image_reply(connection_,
                                      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, 0, width,
                                                    height, ~0u),
                                      nullptr);
    if (!reply) return {};
    const std::size_t bytes = std::size_t(width) * height * 4;
    std::vector<std::string> codes;
    if (std::size_t(xcb_get_image_data_length(reply)) >= bytes) {
      const std::uint8_t* data = xcb_get_image_data(reply);
      codes = test::readQRCodes(Image::makeBGRA(width, height, std::vector<std::uint8_t>(data, data + bytes)));
    }
    std::free(reply);
    return codes;
  }

 private:
  // Sets XAUTHORITY for this connection and for `hands_`, which connects after it.
  static xcb_connection_t* connect(const std::string& display, const std::string& authority) {
    ::setenv("XAUTHORITY", authority.c_str(), 1);
    return xcb_connect(display.c_str(), nullptr);
  }
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(connection_,
                                        xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name),
                                        nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }

  xcb_get_property_reply_t* property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint32_t words) {
    return xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, name, type, 0, words), nullptr);
  }

  std::string titleOf(xcb_window_t window) {
    auto* name = property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 256);
    std::string title;
    if (name) {
      title.assign(static_cast<const char*>(xcb_get_property_value(name)),
                   std::size_t(xcb_get_property_value_length(name)));
    }
    std::free(name);
    return title;
  }

  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
  test::XTestHands hands_;
};

}  // namespace quillmere::bench
