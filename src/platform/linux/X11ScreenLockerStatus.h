#pragma once

// What a screen locker says about itself on the X display, where what it says means locked and not
// merely blanked: xscreensaver keeps its state in the root window's _SCREENSAVER_STATUS, whose first
// item is the atom LOCK while the screen is locked (BLANK while it is only blanked, 0 otherwise).
// The desktops' own lockers that say more (GNOME Shell, KDE's) tell the login manager's LockedHint;
// the screen-saver services of the others (Cinnamon, MATE, light-locker) are active while merely
// blanked too, and xsecurelock, i3lock and slock say nothing at all, so none of those is read here.
//
// A thread of its own follows the root window's property changes and announces screenLocked and
// screenUnlocked as the locker's state goes into and out of locked. isLocked() reads afresh, from
// any thread. Without the display nothing is locked and nothing is announced.

#include <xcb/xcb.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Observation.h"
#include "platform/SessionEventObservers.h"
#include "platform/SessionState.h"

namespace quillmere {

class X11ScreenLockerStatus final {
 public:
  static constexpr std::string_view statusProperty = "_SCREENSAVER_STATUS";
  static constexpr std::string_view lockedState = "LOCK";

  // `displayName` as for XOpenDisplay; empty means $DISPLAY.
  explicit X11ScreenLockerStatus(const std::string& displayName);
  ~X11ScreenLockerStatus();
  X11ScreenLockerStatus(const X11ScreenLockerStatus&) = delete;
  X11ScreenLockerStatus& operator=(const X11ScreenLockerStatus&) = delete;

  bool isConnected() const { return connection_ != nullptr; }
  // True while a locker says the screen is locked, false while none does; nothing when the display
  // cannot be read.
  std::optional<bool> isLocked();
  // Only screenLocked and screenUnlocked ever come, on the status's own thread.
  Observation observe(SessionEvent event, std::function<void()> handler);

 private:
  // `locked`: the state when the reader starts.
  void readEvents(bool locked);

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  // An unmapped window of ours through which the reader is woken to stop.
  xcb_window_t wakeWindow_ = XCB_WINDOW_NONE;
  xcb_atom_t statusAtom_ = XCB_ATOM_NONE;
  xcb_atom_t lockedAtom_ = XCB_ATOM_NONE;
  SessionEventObservers observers_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace quillmere
