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

}  // namespace quillmere
