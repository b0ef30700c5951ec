// One window-discovery pass over 50 windows of 10 applications on a real X server (the tests' Xvfb
// with openbox), beside the raw EWMH reads such a pass rests on.
//
//   quillmere_discovery_bench [--passes N]
//
// Prints the median and 95th percentile of each, in milliseconds, as a Markdown table.

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "BenchFigures.h"
#include "base/VirtualScheduler.h"
#include "control/WindowDiscoveryService.h"
#include "platform/linux/X11ScreenLayout.h"
#include "platform/linux/X11WindowAccessibility.h"
#include "platform/linux/X11WindowServer.h"
#include "platform/linux/X11Workspace.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

constexpr int kApplications = 10;
constexpr int kWindowsPerApplication = 5;

xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
  auto* reply = xcb_intern_atom_reply(connection,
                                      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                      nullptr);
  xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// What a window list needs of the server at the least, straight through XCB: the stacking list,
// then for every client its process, class, name, type and state, its geometry and its position,
// all requests sent before the first reply is awaited.
void rawEWMHReads(xcb_connection_t* connection, xcb_window_t root, const std::vector<xcb_atom_t>& atoms) {
  auto* list = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, root, atoms[0], XCB_ATOM_WINDOW, 0, 4096), nullptr);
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

int run(int passes) {
  test::X11TestDisplay* display = test::X11TestDisplay::shared();
  if (!display) {
    std::fprintf(stderr, "no X display: %s\n", test::X11TestDisplay::problem().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<test::TestXClient>> clients;
  for (int application = 0; application < kApplications; ++application) {
    std::vector<std::string> specs;
    for (int window = 0; window < kWindowsPerApplication; ++window) {
      specs.push_back(fmt::format("title=Document {},class=app{}.App{},x={},y={},w=400,h=300", window, application,
                                  application, 20 + 100 * application, 20 + 60 * window));
    }
    std::string problem;
    clients.push_back(display->launch(specs, problem));
    if (!clients.back()) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      return 1;
    }
  }

  auto desktop = X11Desktop::open(display->name());
  if (!desktop) return 1;
  X11WindowServer windowServer(*desktop);
  X11Workspace workspace(*desktop, std::make_shared<DesktopEntryIndex>());
  X11WindowAccessibility accessibility(*desktop);
  VirtualScheduler scheduler;
  WindowDiscoveryService discovery(windowServer, workspace, accessibility,
                                   std::make_shared<DeviceHubWindowClassifier>(accessibility, scheduler.clock()),
                                   ::getpid());
  std::size_t listed = discovery.discoverWindows().size();

  xcb_connection_t* connection = xcb_connect(display->name().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  std::vector<xcb_atom_t> atoms;
  for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_WM_PID", "WM_CLASS", "_NET_WM_NAME",
                           "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE"}) {
    atoms.push_back(intern(connection, name));
  }

  Figures pass = measure(passes, [&] { discovery.discoverWindows(); });
  Figures list = measure(passes, [&] { windowServer.copyWindowInfo(window_list::excludeDesktopElements, 0); });
  Figures raw = measure(passes, [&] { rawEWMHReads(connection, root, atoms); });
  xcb_disconnect(connection);

  std::printf("Window discovery over %d X windows of %d applications (%zu listed), %d passes each\n\n",
              kApplications * kWindowsPerApplication, kApplications, listed, passes);
  std::printf("| measured | median ms | p95 ms |\n|---|---:|---:|\n");
  std::printf("| discovery pass (list, applications, accessibility windows, sort) | %.2f | %.2f |\n", pass.median,
              pass.p95);
  std::printf("| window list alone (X11WindowServer) | %.2f | %.2f |\n", list.median, list.p95);
  std::printf("| raw EWMH reads of one list, pipelined XCB | %.2f | %.2f |\n", raw.median, raw.p95);
  return 0;
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) { return quillmere::run(quillmere::passesArgument(argc, argv, 200)); }
