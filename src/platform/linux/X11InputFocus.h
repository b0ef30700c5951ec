#pragma once

// Where keys go on an X display: whether the input focus is in a given window.

#include <xcb/xcb.h>

#include <optional>

namespace quillmere {

// The atoms that tell a client that takes the focus on its own terms.
struct X11FocusAtoms {
  xcb_atom_t protocols = XCB_ATOM_NONE;  // WM_PROTOCOLS
  xcb_atom_t takeFocus = XCB_ATOM_NONE;  // WM_TAKE_FOCUS
};

enum class X11FocusPlace {
  elsewhere,
  // On the window or on a window inside it.
  inside,
  // On another window of the window's client, which takes the focus on its own terms
  // (WM_TAKE_FOCUS without the input hint) and puts it where it likes: keys go there as it wants.
  clientsOwn,
};

// Where the input focus is as seen from `window`: keys pressed now go to it unless elsewhere.
// Nothing when the server cannot be asked. One round trip while the focus is on the window itself;
// the server answers after every request sent before on the connection.
std::optional<X11FocusPlace> x11InputFocusPlace(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window,
                                                const X11FocusAtoms& atoms);

}  // namespace quillmere
