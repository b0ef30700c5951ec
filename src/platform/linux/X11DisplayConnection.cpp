#include "platform/linux/X11DisplayConnection.h"

namespace quillmere {

Result<X11DisplayConnection, std::string> connectToX11Display(const std::string& displayName) {
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return fail("The X display \"" + (displayName.empty() ? std::string("$DISPLAY") : displayName) +
                "\" cannot be opened.");
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) {
    xcb_disconnect(connection);
    return fail(std::string("The X display has no such screen."));
  }
  return X11DisplayConnection{connection, screens.data};
}

void wakeX11EventReader(xcb_connection_t* connection, xcb_window_t window) {
  xcb_client_message_event_t wake{};
  wake.response_type = XCB_CLIENT_MESSAGE;
  wake.format = 32;
  wake.window = window;
  xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
  xcb_flush(connection);
}

}  // namespace quillmere
