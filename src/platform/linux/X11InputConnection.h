#pragma once

// One connection to an X display for synthetic input: XTest presses keys and buttons and moves the
// pointer, the core keyboard mapping lends spare key codes to characters no key types, XKB
// (through xkbcommon) tells the keymap and its active group, and _NET_WM_PING asks the client that
// has the focus whether it has handled the keys sent so far. One connection, so that a key code's
// new mapping always reaches the server before the key press that needs it, a ping after the
// presses it asks about, and a look at the focus after the presses sent before it.
//
// X key codes are evdev key codes + 8; one point is one pixel of the root window.
//
// Any thread; calls are serialised on the connection's lock.

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/Result.h"
#include "base/WipingAllocator.h"
#include "platform/Geometry.h"

struct xkb_context;
struct xkb_keymap;

namespace quillmere {

// A keymap as xkbcommon compiled it from the server, with the group in use.
struct X11KeyboardLayout {
  std::shared_ptr<xkb_keymap> keymap;
  std::uint32_t group = 0;
  // Changes whenever the group or what its keys give changes: the group's name and number and a
  // digest of the keysyms of every key that has a virtual key code.
  std::string identifier;
};

// Where a keysym is on the keymap: the key, and whether it needs Shift.
struct X11KeyPlace {
  std::uint8_t keyCode = 0;
  bool shift = false;
  bool operator==(const X11KeyPlace&) const = default;
};

class X11InputConnection {
 public:
  // `displayName` as for XOpenDisplay; empty means $DISPLAY. Fails when the display cannot be
  // opened or lacks the XTest or XKB extension.
  static Result<std::shared_ptr<X11InputConnection>, std::string> open(const std::string& displayName = {});
  ~X11InputConnection();
  X11InputConnection(const X11InputConnection&) = delete;
  X11InputConnection& operator=(const X11InputConnection&) = delete;

  bool isConnected();
  // The name it was opened with.
  const std::string& displayName() const { return displayName_; }

  // The keymap and group in force now (one round trip; the keymap is read again only after the
  // server said it changed); nothing when they cannot be read.
  std::optional<X11KeyboardLayout> currentLayout();
  // The key that types the keysym on the layout's group without other modifiers than Shift.
  std::optional<X11KeyPlace> placeOf(const X11KeyboardLayout& layout, std::uint32_t keysym);

  // Synthetic events, queued until flush().
  void movePointer(std::int16_t x, std::int16_t y);
  void button(std::uint8_t button, bool press);
  void key(std::uint8_t keyCode, bool press);
  // Sends what is queued; false when the connection is broken.
  bool flush();
  // Sends what is queued and waits until the server has handled it.
  bool sync();
  std::optional<Point> pointerLocation();

  // Keysyms as a mapping holds them: wiped when freed, as key codes lent to a password's
  // characters hold those characters.
  using Keysyms = std::vector<std::uint32_t, WipingAllocator<std::uint32_t>>;
  // The core keyboard mapping: how many keysyms each key code has, and its keysyms from the lowest
  // key code on, that many per key code.
  struct KeyboardMapping {
    std::uint8_t firstKeyCode = 0;
    std::uint8_t keysymsPerKeyCode = 0;
    Keysyms keysyms;
    bool operator==(const KeyboardMapping&) const = default;
    Keysyms keysymsOf(std::uint8_t keyCode) const;
  };
  std::optional<KeyboardMapping> keyboardMapping();

  // Whether keys pressed now go to the window (see x11InputFocusPlace). Asked of the server after
  // the events sent before, so a focus that moved while they went out is seen; once the focus was
  // seen inside the window, the focus changes the server tells of the window answer instead, with
  // no round trip, until one comes (or the window goes), and the server is asked again every so
  // many looks.
  std::optional<bool> holdsFocus(std::uint32_t window);
  // The client window that has the input focus (the focus window or the nearest window around it
  // that lists WM_PROTOCOLS) when it lists _NET_WM_PING; nothing otherwise.
  std::optional<std::uint32_t> focusedPingTarget();
  // Asks the window's client to answer `token` once it has handled every event before this one
  // (queued like the events). Answers are watched for from the first ping on.
  void ping(std::uint32_t window, std::uint32_t token);
  // The highest token each window answered since the last call, of those sent here (the window
  // manager's pings are answered the same way).
  std::map<std::uint32_t, std::uint32_t> takePingAnswers();
  // No answer is awaited any more: the root window's events are no longer read.
  void stopWatchingPings();
  // Gives the key code exactly these keysyms (queued, like the events).
  void setKeysyms(std::uint8_t keyCode, std::span<const std::uint32_t> keysyms);
  void setKeysyms(std::uint8_t keyCode, const std::vector<std::uint32_t>& keysyms) {
    setKeysyms(keyCode, std::span<const std::uint32_t>(keysyms));
  }

 private:
  X11InputConnection(std::string displayName, xcb_connection_t* connection, xcb_screen_t* screen,
                     std::int32_t keyboardDevice, std::uint8_t xkbEventBase, xkb_context* context);

  // Below here, the lock is held.
  // Takes in the events that have arrived (`read`: from the socket too, not only those read with
  // replies): keymap changes, ping answers and focus changes.
  void drainEvents(bool read = false);
  static std::string layoutIdentifier(xkb_keymap* keymap, std::uint32_t group);

  std::string displayName_;
  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
  std::int32_t keyboardDevice_;
  std::uint8_t xkbEventBase_;
  xkb_context* context_;
  xcb_atom_t wmProtocols_ = XCB_ATOM_NONE;
  xcb_atom_t ping_ = XCB_ATOM_NONE;
  xcb_atom_t takeFocus_ = XCB_ATOM_NONE;
  std::mutex lock_;
  // The window whose focus changes are heard of, whether the focus was seen inside it with no
  // change heard of since, and how many looks that has answered.
  xcb_window_t focusWatched_ = XCB_WINDOW_NONE;
  bool focusInside_ = false;
  int focusTrusted_ = 0;
  bool watchingPings_ = false;
  // The tokens sent to each window and not answered yet.
  std::map<std::uint32_t, std::set<std::uint32_t>> pingsSent_;
  std::map<std::uint32_t, std::uint32_t> pingAnswers_;
  std::shared_ptr<xkb_keymap> keymap_;
  bool keymapStale_ = false;
  std::string identifier_;
  const xkb_keymap* identifierOf_ = nullptr;
  std::uint32_t identifierGroup_ = 0;
  // Per keymap read: keysym to where it is typed, built on first use. Wiped when freed: a keymap
  // read while key codes are lent holds the characters they were lent to.
  using Places =
      std::map<std::uint32_t, X11KeyPlace, std::less<>, WipingAllocator<std::pair<const std::uint32_t, X11KeyPlace>>>;
  Places places_;
  const xkb_keymap* placesOf_ = nullptr;
};

}  // namespace quillmere
