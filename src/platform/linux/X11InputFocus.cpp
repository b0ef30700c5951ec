#include "platform/linux/X11InputFocus.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/linux/X11Replies.h"

namespace quillmere {
namespace {

// WM_HINTS: the flag that says the input field is given.
constexpr std::uint32_t kInputHintFlag = 1;
// Protocols listed beyond this many are not looked at.
constexpr std::uint32_t kMostProtocols = 64;

}  // namespace

std::optional<X11FocusPlace> x11InputFocusPlace(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window,
                                                const X11FocusAtoms& atoms) {
  XReply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  if (!focus) return std::nullopt;
  const xcb_window_t focused = focus->focus;
  if (focused == XCB_NONE || focused == XCB_INPUT_FOCUS_POINTER_ROOT || focused == root) {
    return X11FocusPlace::elsewhere;
  }
  // A toolkit may keep the focus on a window of its own inside the client's.
  for (xcb_window_t at = focused; at != XCB_NONE && at != root;) {
    if (at == window) return X11FocusPlace::inside;
    XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, at), nullptr));
    if (!tree) return X11FocusPlace::elsewhere;
    at = tree->parent;
  }
  // Window ids of one client share the bits outside the server's resource mask.
  const std::uint32_t clientBits = ~xcb_get_setup(connection)->resource_id_mask;
  if ((focused & clientBits) != (window & clientBits) || atoms.takeFocus == XCB_ATOM_NONE) {
    return X11FocusPlace::elsewhere;
  }
  auto hintsCookie = xcb_get_property(connection, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 2);
  auto protocolsCookie = xcb_get_property(connection, 0, window, atoms.protocols, XCB_ATOM_ATOM, 0, kMostProtocols);
  const std::vector<std::uint32_t> hints = x11PropertyWords(
      XReply<xcb_get_property_reply_t>(xcb_get_property_reply(connection, hintsCookie, nullptr)).get());
  const std::vector<std::uint32_t> protocols = x11PropertyWords(
      XReply<xcb_get_property_reply_t>(xcb_get_property_reply(connection, protocolsCookie, nullptr)).get());
  // The window manager never gives such a window the focus: asked to take it, the client puts it
  // where it likes.
  const bool noInput = hints.size() == 2 && (hints[0] & kInputHintFlag) && hints[1] == 0;
  const bool takesFocus = std::find(protocols.begin(), protocols.end(), atoms.takeFocus) != protocols.end();
  return noInput && takesFocus ? X11FocusPlace::clientsOwn : X11FocusPlace::elsewhere;
}

}  // namespace quillmere
