#pragma once

// What a screen locker says about itself on the X display, where what it says means locked and not
// merely blanked: xscreensaver keeps its state in the root window's _SCREENSAVER_STATUS, whose first
// item is the atom LOCK while the screen is locked (BLANK while it is only blanked, 0 otherwise).
// The desktops' own lockers that say more (GNOME Shell, KDE's) tell the login manager's LockedHint;
// the screen-saver services of the others (Cinnamon, MATE, light-locker) are active while merely
// blanked too, and xsecurelock, i3lock and slock say nothing at all, so none of those is read here.
//
// The status is believed only while the daemon that writes it runs: the root's child that carries
// _SCREENSAVER_VERSION (the window xscreensaver-command looks for) exists. The server destroys a
// client's windows when it goes, so a daemon that died or was killed leaves its last status behind
// but not that window; any client can write the status, too.
//
// A thread of its own follows the root window's property changes and the daemon window's end, and
// announces screenLocked and screenUnlocked as the locker's state goes into and out of locked.
// isLocked() and keysReachLockScreen() read afresh, from any thread. Without the display nothing
// is locked and nothing is announced.

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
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
  static constexpr std::string_view daemonProperty = "_SCREENSAVER_VERSION";

  // `displayName` as for XOpenDisplay; empty means $DISPLAY.
  explicit X11ScreenLockerStatus(const std::string& displayName);
  ~X11ScreenLockerStatus();
  X11ScreenLockerStatus(const X11ScreenLockerStatus&) = delete;
  X11ScreenLockerStatus& operator=(const X11ScreenLockerStatus&) = delete;

  bool isConnected() const { return connection_ != nullptr; }
  // True while the locker's daemon runs and says the screen is locked, false otherwise; nothing
  // when the display cannot be read.
  std::optional<bool> isLocked();
  // Whether keys posted now reach the locker's lock screen: the windows shown above all others are
  // override-redirect windows of the daemon's client (or of processes it started) that together
  // cover the screen, and the keyboard's focus is in one of them or the keyboard is grabbed by a
  // client. False while no daemon runs. Finding the grab takes the keyboard for a moment when
  // nobody holds it.
  bool keysReachLockScreen();
  // Only screenLocked and screenUnlocked ever come, on the status's own thread.
  Observation observe(SessionEvent event, std::function<void()> handler);

 private:
  struct Owner {
    std::uint32_t client = 0;
    std::optional<std::int32_t> processID;
  };
  // The daemon's window, found anew when the one known has gone; watched for its end.
  std::optional<xcb_window_t> runningDaemon();
  Owner ownerOf(xcb_window_t window);
  bool isLockerWindow(const Owner& daemon, const Owner& window) const;
  // `locked`: the state when the reader starts.
  void readEvents(bool locked);

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  // An unmapped window of ours through which the reader is woken to stop.
  xcb_window_t wakeWindow_ = XCB_WINDOW_NONE;
  xcb_atom_t statusAtom_ = XCB_ATOM_NONE;
  xcb_atom_t lockedAtom_ = XCB_ATOM_NONE;
  xcb_atom_t daemonAtom_ = XCB_ATOM_NONE;
  bool resourceExtension_ = false;
  std::atomic<xcb_window_t> daemonWindow_{XCB_WINDOW_NONE};
  SessionEventObservers observers_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace quillmere
