#pragma once

// One connection to an X11 display with what the inspection backends read of it: the window
// manager's client list and, per client window, the EWMH and ICCCM facts (process, class, title,
// type, state, size hints, struts, icon), read for many windows at once so that a whole list
// costs about one round trip.
//
// A window's rectangle is its client area in root coordinates (inside any frame the window
// manager draws): the rectangle capture and input use for it. One point is one pixel.
//
// Any thread; calls are serialised on the connection's lock.

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Image.h"
#include "base/Json.h"
#include "base/Result.h"

namespace quillmere {

// The EWMH window types a backend tells apart.
enum class X11WindowType { normal, dialog, utility, toolbar, menu, splash, dock, desktop, notification, popup };

// What one read tells about a client window; fields not asked for stay empty.
struct X11ClientFacts {
  xcb_window_t window = XCB_WINDOW_NONE;
  bool exists = false;
  std::optional<std::int32_t> processID;
  std::string instanceName;  // WM_CLASS, first part
  std::string className;     // WM_CLASS, second part
  std::optional<std::string> title;
  std::optional<std::string> gtkApplicationID;
  X11WindowType type = X11WindowType::normal;
  bool isTransient = false;
  bool isHidden = false;        // minimised
  bool isSkipTaskbar = false;
  bool isViewable = false;
  std::optional<double> opacity;
  Rect frame;
  // Size hints: equal minimum and maximum sizes make a window of fixed size.
  std::optional<std::pair<std::int32_t, std::int32_t>> minimumSize;
  std::optional<std::pair<std::int32_t, std::int32_t>> maximumSize;
  // What the window manager lets the user do; nothing when it does not say.
  std::optional<bool> canMove;
  std::optional<bool> canResize;
  // left, right, top, bottom, then the start and end of each (partial struts)
  std::optional<std::array<std::uint32_t, 12>> strut;
};

// The name of the program behind a window: its WM_CLASS class, else its instance, else the
// process's command name; empty when none is known.
std::string x11OwnerName(const X11ClientFacts& facts);

// Which facts a read gathers; combine with |.
namespace x11_facts {
inline constexpr unsigned process = 1;
inline constexpr unsigned identity = 2;  // class, title, application id
inline constexpr unsigned kind = 4;      // type, transient, state
inline constexpr unsigned place = 8;     // frame, viewable, opacity
inline constexpr unsigned sizing = 16;   // size hints, allowed actions
inline constexpr unsigned struts = 32;
inline constexpr unsigned all = 63;
}  // namespace x11_facts

class X11Desktop {
 public:
  struct Monitor {
    Rect frame;
    bool primary = false;
  };

  // `displayName` as for XOpenDisplay; empty means $DISPLAY.
  static Result<std::shared_ptr<X11Desktop>, std::string> open(const std::string& displayName = {});
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // False once the connection to the display is lost.
  bool isConnected();

  // The managed client windows, front to back; nothing when they cannot be read. Under a window
  // manager that lists none, the shown top-level windows (or the clients inside them).
  std::optional<std::vector<xcb_window_t>> clientWindows();
  std::vector<X11ClientFacts> facts(const std::vector<xcb_window_t>& windows, unsigned which);
  X11ClientFacts facts(xcb_window_t window, unsigned which);
  // The largest-but-closest icon of at least `side` pixels the window offers (else its largest).
  std::optional<Image> icon(xcb_window_t window, std::int32_t side);

  std::optional<xcb_window_t> activeWindow();
  std::vector<Monitor> monitors();
  // The work area of the current desktop, when the window manager publishes one.
  std::optional<Rect> workArea();
  Rect rootFrame();

  // Asks the window manager to activate (raise and focus) the window.
  void activate(xcb_window_t window);
  // Asks the window manager to move or resize the client area, then waits at most `patience`
  // seconds for it to have done so. Without a window manager the window is configured directly.
  void moveResize(xcb_window_t window, std::optional<std::pair<std::int32_t, std::int32_t>> position,
                  std::optional<std::pair<std::int32_t, std::int32_t>> size, double patience);

 private:
  explicit X11Desktop(xcb_connection_t* connection, xcb_screen_t* screen);

  // Below here, the lock is held.
  xcb_atom_t atom(std::string_view name);
  std::optional<std::vector<std::uint32_t>> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
  std::optional<Rect> clientFrame(xcb_window_t window);
  bool hasWindowManager();
  void discardEvents();

  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
  std::mutex lock_;
  std::map<std::string, xcb_atom_t, std::less<>> atoms_;
  bool randrMonitors_ = false;
};

}  // namespace quillmere
