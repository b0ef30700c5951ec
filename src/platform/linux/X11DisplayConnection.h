#pragma once

// Opening a connection to an X display, with the screen it names.

#include <xcb/xcb.h>

#include <string>

#include "base/Result.h"

namespace quillmere {

struct X11DisplayConnection {
  xcb_connection_t* connection = nullptr;  // the caller's to disconnect
  xcb_screen_t* screen = nullptr;
};

// `displayName` as for XOpenDisplay; empty means $DISPLAY. The failure is a sentence for the log.
Result<X11DisplayConnection, std::string> connectToX11Display(const std::string& displayName);

// Sends an empty client message to `window` (one of the connection's own) and flushes: a thread
// waiting for the connection's events wakes with it.
void wakeX11EventReader(xcb_connection_t* connection, xcb_window_t window);

}  // namespace quillmere
