#pragma once

// What a window list needs of the X server at the least, straight through XCB, as the yardstick
// for the host's own window reads.

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace quillmere {

inline xcb_atom_t internBenchAtom(xcb_connection_t* connection, const char* name) {
  auto* reply = xcb_intern_atom_reply(connection,
                                      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)),
                                                      name),
                                      nullptr);
  xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// The atoms rawEWMHReads asks for: the stacking list first, then the properties of each client.
inline std::vector<xcb_atom_t> rawEWMHAtoms(xcb_connection_t* connection) {
  std::vector<xcb_atom_t> atoms;
  for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_WM_PID", "WM_CLASS", "_NET_WM_NAME",
                           "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE"}) {
    atoms.push_back(internBenchAtom(connection, name));
  }
  return atoms;
}

// The stacking list, then for every client its process, class, name, type and state, its geometry
// and its position, all requests sent before the first reply is awaited.
inline void rawEWMHReads(xcb_connection_t* connection, xcb_window_t root, const std::vector<xcb_atom_t>& atoms) {
  auto* list = xcb_get_property_reply(connection,
                                      xcb_get_property(connection, 0, root, atoms[0], XCB_ATOM_WINDOW, 0, 1 << 16),
                                      nullptr);
  if (!list) return;
  auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
  int count = xcb_get_property_value_length(list) / 4;
  std::vector<xcb_get_property_cookie_t> properties;
  std::vector<xcb_get_geometry_cookie_t> geometries;
  std::vector<xcb_translate_coordinates_cookie_t> positions;
  for (int i = 0; i < count; ++i) {
    for (std::size_t a = 1; a < atoms.size(); ++a) {
      properties.push_back(xcb_get_property(connection, 0, ids[i], atoms[a], XCB_GET_PROPERTY_TYPE_ANY, 0, 1024));
    }
    geometries.push_back(xcb_get_geometry(connection, ids[i]));
    positions.push_back(xcb_translate_coordinates(connection, ids[i], root, 0, 0));
  }
  for (auto cookie : properties) std::free(xcb_get_property_reply(connection, cookie, nullptr));
  for (auto cookie : geometries) std::free(xcb_get_geometry_reply(connection, cookie, nullptr));
  for (auto cookie : positions) std::free(xcb_translate_coordinates_reply(connection, cookie, nullptr));
  std::free(list);
}

}  // namespace quillmere
