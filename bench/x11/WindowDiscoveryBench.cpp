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
#include "RawEWMHReads.h"
#include "base/VirtualScheduler.h"
#include "control/WindowDiscoveryService.h"
#include "platform/linux/X11ScreenLayout.h"
#include "platform/linux/X11WindowAccessibility.h"
#include "platform/linux/X11WindowServer.h"
#include "platform/linux/X11Workspace.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

// Ten applications with five windows each give the 50 windows of the report's heading, where the
// product is worked out again from both constants.
constexpr int kApplications = 10;
constexpr int kWindowsPerApplication = 5;

// Sets up the clients, then the host's window reader, then the raw connection, and only after that
// takes any timing. Returns 1 as soon as the display, a client or the desktop cannot be had, so no
// table appears for an incomplete setup.
int run(int passes) {
  test::X11TestDisplay* display = test::X11TestDisplay::shared();
  if (!display) {
    std::fprintf(stderr, "no X display: %s\n", test::X11TestDisplay::problem().c_str());
    return 1;
  }
  // Owns the launched clients until run returns, so they outlive the last measurement.
  std::vector<std::unique_ptr<test::TestXClient>> clients;
  for (int application = 0; application < kApplications; ++application) {
    std::vector<std::string> specs;
    for (int window = 0; window < kWindowsPerApplication; ++window) {
      // Application 3, window 2 becomes "title=Document
      // 2,class=app3.App3,x=320,y=140,w=400,h=300". Titles repeat between applications, so the
      // class tells them apart. The steps of 100 and 60 are smaller than the window size, so the
      // windows overlap.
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
  // This pass is outside the timing. Its count is printed beside the number of windows created, so
  // a reader can see how many of them a pass really lists.
  std::size_t listed = discovery.discoverWindows().size();

  xcb_connection_t* connection = xcb_connect(display->name().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  // Interning waits for a reply per name, six round trips in all. Doing it once here keeps them
  // out of the raw figure, which then holds only the property, geometry and position reads.
  std::vector<xcb_atom_t> atoms = rawEWMHAtoms(connection);

  Figures pass = measure(passes, [&] { discovery.discoverWindows(); });
  Figures list = measure(passes, [&] { windowServer.copyWindowInfo(window_list::excludeDesktopElements, 0); });
  // Each raw pass fetches the stacking list again, as the yardstick would be too low if it reused
  // the window ids of an earlier pass.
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

// The exit status is that of run: 0 once the table is printed, 1 when the setup failed.
int main(int argc, char** argv) { return quillmere::run(quillmere::passesArgument(argc, argv, 200)); }
