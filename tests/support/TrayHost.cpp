/*
 * Starts trayer on a test display and reports success only once the tray selection has an owner.
 * start launches the process and polls runsOn, which asks the X server over a short connection of
 * its own; the returned object owns the process and its private home folder.
 */
#include "support/TrayHost.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/ChildProcess.h"

namespace quillmere::test {

bool TrayHost::runsOn(const std::string& display) {
  // xcb_connect returns a connection object even on failure, so the error check decides and
  // xcb_disconnect is needed either way.
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool owned = false;
  if (!xcb_connection_has_error(connection)) {
    const char* name = "_NET_SYSTEM_TRAY_S0";
    auto* atom = xcb_intern_atom_reply(connection,
                                       xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)),
                                                       name),
                                       nullptr);
    if (atom) {
      auto* owner = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
      owned = owner && owner->owner != XCB_WINDOW_NONE;
      std::free(owner);
      std::free(atom);
    }
  }
  xcb_disconnect(connection);
  return owned;
}

std::unique_ptr<TrayHost> TrayHost::start(const std::string& display, std::string& problem) {
  std::string program = findProgram("trayer");
  if (program.empty()) {
    problem = "trayer is needed (scripts/install-deps installs it)";
    return nullptr;
  }
  std::unique_ptr<TrayHost> host(new TrayHost);
  // Either variable may be unset; the fallbacks below keep a null pointer out of the std::string.
  const char* path = std::getenv("PATH");
  const char* authority = std::getenv("XAUTHORITY");
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  host->pid_ = spawnChild({program, "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                           "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false", "--tint",
                           "0xdddddd", "--expand", "true"},
                          {"DISPLAY=" + display, std::string("XAUTHORITY=") + (authority ? authority : ""),
                           "HOME=" + host->home_.path.string(), std::string("PATH=") + (path ? path : "/usr/bin:/bin")},
                          {nullFd, nullFd, nullFd});
  ::close(nullFd);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!runsOn(display)) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Returning null here destroys host, whose destructor stops the child that was started.
      problem = "trayer did not take the tray selection";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return host;
}

// The body runs before home_ is destroyed, so the child is stopped before its home folder is
// removed.
TrayHost::~TrayHost() { stopChild(pid_, SIGTERM); }

}  // namespace quillmere::test
