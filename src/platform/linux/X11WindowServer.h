#pragma once

// The window list of an X11 desktop: the window manager's clients front to back, each with its
// X window ID as the window number, its process (from _NET_WM_PID, else the X-Resource extension;
// none for a client of another machine), its program's name (WM_CLASS) as the owner, its title,
// its client area as bounds, and a layer from its EWMH window type: ordinary windows and dialogs
// 0, utility windows, toolbars and torn-off menus the floating layer, docks the dock layer,
// notifications the status layer, pop-ups the pop-up menu layer. Desktop windows are the desktop
// elements. A window is on screen while it is mapped and not minimised.
//
// The topmost window at a point comes from the stacking order and what the desktop keeps of each
// window, in one round trip; raising a window activates it with the server's current time,
// restacks it and waits for the window manager (X11Desktop::raise). Whether a window holds the
// keyboard focus is asked on the connection the keys go out on, when it is given: the answer then
// comes after the keys posted before it, so a focus that moved under them is seen before more go.
//
// Threads: any thread (X11Desktop serialises them).

#include <memory>

#include "platform/WindowServer.h"
#include "platform/linux/X11Desktop.h"
#include "platform/linux/X11InputConnection.h"

namespace quillmere {

class X11WindowServer final : public WindowServer {
 public:
  explicit X11WindowServer(std::shared_ptr<X11Desktop> desktop, std::shared_ptr<X11InputConnection> keys = nullptr);

  std::optional<std::vector<WindowListEntry>> copyWindowInfo(std::uint32_t options,
                                                             std::uint32_t relativeToWindow) override;
  std::optional<WindowAtPoint> topmostWindowAt(Point point, std::int32_t excludedProcessID) override;
  bool raiseWindow(std::uint32_t windowNumber) override;
  std::optional<bool> holdsKeyboardFocus(std::uint32_t windowNumber) override;

  static std::int64_t layerOf(X11WindowType type);

 private:
  std::shared_ptr<X11Desktop> desktop_;
  std::shared_ptr<X11InputConnection> keys_;
};

}  // namespace quillmere
