#pragma once

// One connection to an X11 display with what the inspection backends read of it: the window
// manager's client list and, per client window, the EWMH and ICCCM facts (process, class, title,
// type, state, size hints, struts, icon).
//
// The facts of a client are read once and then kept: the connection watches every client it has
// read (property changes, and moves, resizes, mapping and reparenting of the client and of the
// frames around it) and reads again only the facts of windows that changed. A fresh list costs
// one round trip while nothing changes; the first read of many windows is pipelined into about
// one round trip per kind of request.
//
// A client's process is its _NET_WM_PID, else what the X-Resource extension says of the
// connection that made the window (a local client's process id); a window whose client is on
// another machine, or whose server cannot say, has no process.
//
// A window's rectangle is its client area in root coordinates (inside any frame the window
// manager draws): the rectangle capture and input use for it. One point is one pixel.
//
// A window's icon is read the same way: its length first, then the header of each image in it,
// then the pixels of the one image that will be used, never one above kLargestIconSide a side; what
// was read is kept until the window's _NET_WM_ICON changes.
//
// Threads: any thread. Calls are serialised on one lock, held for their round trips; moveResize
// and raise, which wait for the window manager (at most the patience given), let go of it while
// they wait, so that other callers (a discovery pass, the window at a point) go on meanwhile. An
// icon is read without the lock, which it takes only to look at and keep what was read, and
// isConnected and monitors never take it: a window's icon is its program's to make as large as it
// likes, and the main thread's poll of the displays must not wait behind it or behind a
// discovery pass. A thread of its own takes in the events as they come, so that they never pile
// up on the server while nobody asks, and wakes those waits.

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/Image.h"
#include "base/Json.h"
#include "base/Result.h"
#include "platform/linux/X11InputFocus.h"

namespace quillmere {

// The EWMH window types a backend tells apart.
enum class X11WindowType { normal, dialog, utility, toolbar, menu, splash, dock, desktop, notification, popup };

// What one read tells about a client window. Facts not asked for may be empty, or may hold what an
// earlier read kept.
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
  bool isHidden = false;  // minimised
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
  // The startup-notification id its program was launched with: the window's _NET_STARTUP_ID, else
  // its group leader's (where toolkits set it once for all their windows), read with the window's
  // and read again when the window's change, not the leader's.
  std::optional<std::string> startupID;
};

// The name of the program behind a window: its WM_CLASS class, else its instance, else the
// process's command name; empty when none is known.
std::string x11OwnerName(const X11ClientFacts& facts);

// Whether windows of that type sit among ordinary application windows (normal windows, dialogs and
// splash screens), below docks, notifications and pop-ups and above the desktop.
bool isX11OrdinaryWindow(X11WindowType type);

// Which facts a read gathers; combine with |.
namespace x11_facts {
inline constexpr unsigned process = 1;
inline constexpr unsigned identity = 2;  // class, title, application id
inline constexpr unsigned kind = 4;      // type, transient, state
inline constexpr unsigned place = 8;     // frame, viewable, opacity
inline constexpr unsigned sizing = 16;   // size hints, allowed actions
inline constexpr unsigned struts = 32;
inline constexpr unsigned launch = 64;  // startup id
inline constexpr unsigned all = 127;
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

  // False once the connection to the display is lost. Never waits for the lock.
  bool isConnected();

  // The managed client windows, front to back, as the server has them now (one round trip);
  // nothing when they cannot be read. Under a window manager that lists none, the shown top-level
  // windows (or the clients inside them).
  std::optional<std::vector<xcb_window_t>> clientWindows();
  std::vector<X11ClientFacts> facts(const std::vector<xcb_window_t>& windows, unsigned which);
  X11ClientFacts facts(xcb_window_t window, unsigned which);
  // Each client, front to back, with the facts asked for, until `visit` answers false; false when
  // the list cannot be read. The list is read fresh; `visit` runs under the lock and must not
  // call back into the desktop.
  bool visitClients(unsigned which, const std::function<bool(const X11ClientFacts&)>& visit);
  // The process's client windows, front to back, with the facts asked for. The list is the one
  // last read while no change to it has been seen since, so asking for many processes in a row
  // costs no round trip each.
  std::vector<X11ClientFacts> clientsOfProcess(std::int32_t processID, unsigned which);
  // Icons larger than this a side are never read.
  static constexpr std::uint32_t kLargestIconSide = 256;

  // The smallest icon of at least `side` pixels the window offers (else its largest), among those
  // of at most kLargestIconSide.
  std::optional<Image> icon(xcb_window_t window, std::int32_t side);

  std::optional<xcb_window_t> activeWindow();
  // Whether keys go to the window: the input focus is on it or on a window inside it, or, where
  // its client takes the focus on its own terms (WM_TAKE_FOCUS without the input hint), on any
  // window of that client. Nothing when the server cannot be asked. One round trip while the focus
  // is on the window itself; never waits for the lock.
  std::optional<bool> holdsInputFocus(xcb_window_t window);
  // One round trip, never behind the lock.
  std::vector<Monitor> monitors();
  // The work area of the current desktop, when the window manager publishes one.
  std::optional<Rect> workArea();
  Rect rootFrame();

  // The server's time now; nothing when it does not tell it soon.
  std::optional<std::uint32_t> currentTime();

  // Asks the window manager to activate (raise and focus) the window.
  void activate(xcb_window_t window);
  // Activates the window with a current server timestamp and restacks it above its siblings, then
  // waits at most `patience` seconds until no ordinary window that is shown stands above it where
  // it lies and it is the active window. True when it is on top by then; nothing is asked of the
  // window manager when it already was on top, active and holding the input focus.
  bool raise(xcb_window_t window, double patience);
  // Asks the window manager to move or resize the client area, then waits at most `patience`
  // seconds for it to have done so. Without a window manager the window is configured directly.
  void moveResize(xcb_window_t window, std::optional<std::pair<std::int32_t, std::int32_t>> position,
                  std::optional<std::pair<std::int32_t, std::int32_t>> size, double patience);

 private:
  struct Tracked;
  struct FactCookies;
  struct KeptIcon {
    std::optional<Image> image;
    std::int32_t side = 0;
    // The property's length in 32-bit units when it was read.
    std::uint32_t length = 0;
  };

  explicit X11Desktop(xcb_connection_t* connection, xcb_screen_t* screen);

  // Below here, the lock is held.
  xcb_atom_t atom(std::string_view name);
  std::optional<std::vector<std::uint32_t>> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
  std::optional<Rect> clientFrame(xcb_window_t window);
  bool hasWindowManager();
  // A client message to the window manager about the window (EWMH requests on the root).
  void askWindowManager(xcb_window_t window, std::string_view request, const std::array<std::uint32_t, 5>& data);
  bool supports(std::string_view hint);
  // Applies every event that has arrived to what is kept.
  void processEvents();
  // The watcher's loop: events as they arrive, until stopWatching_ is written.
  void watchEvents();
  // Lets go of the lock until more events have been taken in or the deadline passes; false then.
  bool waitForEvents(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point deadline);
  void handleEvent(const xcb_generic_event_t* event);
  // Handles events until `done` says so (given each event, or null after a wait without one) or
  // the deadline passes; false then.
  bool awaitEvents(double seconds, const std::function<bool(const xcb_generic_event_t*)>& done);
  void invalidatePlace(xcb_window_t window);
  void forgetAncestors(xcb_window_t client);
  void forget(xcb_window_t window);
  // The list as the server has it now, kept for clientsOfProcess.
  std::optional<std::vector<xcb_window_t>> readClientWindows();
  // Makes sure the facts asked for are kept for each window that exists, reading what is not.
  void refresh(const std::vector<xcb_window_t>& windows, unsigned which);
  void readAncestors(const std::vector<xcb_window_t>& clients);
  void readFacts(const std::vector<xcb_window_t>& windows, const std::vector<unsigned>& groups);
  X11ClientFacts kept(xcb_window_t window) const;
  std::optional<xcb_timestamp_t> serverTime();
  bool isOnTop(xcb_window_t window);
  // Without the lock: the image that icon() answers, from an icon property `length` units long.
  std::optional<Image> readIcon(xcb_window_t window, std::int32_t side, std::uint32_t length);
  // Under the lock.
  void keepIcon(xcb_window_t window, KeptIcon icon);
  void forgetIcon(xcb_window_t window);

  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
  std::mutex lock_;
  std::map<std::string, xcb_atom_t, std::less<>> atoms_;
  // Which facts rest on each property.
  std::unordered_map<xcb_atom_t, unsigned> propertyGroups_;
  bool randrMonitors_ = false;
  bool resourceExtension_ = false;
  std::optional<std::vector<xcb_atom_t>> supported_;
  // Interned at the start, read without the lock.
  xcb_atom_t iconAtom_ = XCB_ATOM_NONE;
  // Icons read, by window, while their property has not changed; how many bytes they hold, and how
  // many icon changes have been seen (a read that a change overtook is not kept).
  std::unordered_map<xcb_window_t, KeptIcon> icons_;
  std::size_t keptIconBytes_ = 0;
  std::uint64_t iconChanges_ = 0;
  // Every client read, and which windows stand around which clients (their frames).
  std::unordered_map<xcb_window_t, Tracked> tracked_;
  std::unordered_map<xcb_window_t, std::vector<xcb_window_t>> clientsInside_;
  // The last list read, while no change to it has been seen.
  std::optional<std::vector<xcb_window_t>> stacking_;
  // How many changes of the list or of the active window, configure notifications and batches of
  // events have been taken in.
  std::uint64_t rootChanges_ = 0;
  std::uint64_t configures_ = 0;
  std::uint64_t eventsHandled_ = 0;
  std::condition_variable eventsArrived_;
  // Interned at the start, read without the lock.
  X11FocusAtoms focusAtoms_;
  // An unmapped window of this connection whose property changes tell the server's time.
  xcb_window_t clockWindow_ = XCB_WINDOW_NONE;
  int stopWatching_ = -1;
  std::thread watcher_;
};

}  // namespace quillmere
