#pragma once

// Whether any client of the display keeps a window redirected (Composite), so that the display
// composites each of its paints onto the screen once more: only then can the window's pixmap be
// named. Programs that include this link xcb-composite.

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace quillmere::test {

inline bool isRedirected(xcb_connection_t* connection, xcb_window_t window) {
  std::free(xcb_composite_query_version_reply(connection, xcb_composite_query_version(connection, 0, 4), nullptr));
  const xcb_pixmap_t pixmap = xcb_generate_id(connection);
  xcb_generic_error_t* error = xcb_request_check(connection,
                                                 xcb_composite_name_window_pixmap_checked(connection, window, pixmap));
  if (error) {
    std::free(error);
    return false;
  }
  xcb_free_pixmap(connection, pixmap);
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  return true;
}

}  // namespace quillmere::test
