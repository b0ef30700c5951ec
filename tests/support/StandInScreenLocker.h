#pragma once

// A screen locker of the tests' own on a test X display: it keeps its state in the root window's
// _SCREENSAVER_STATUS as xscreensaver does (the state's atom, LOCK or BLANK or 0, then the time of
// the change, then one number per screen), and takes it away when it quits.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quillmere::test {

class StandInScreenLocker {
 public:
  explicit StandInScreenLocker(const std::string& displayName) {
    int screenNumber = 0;
    connection_ = xcb_connect(displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection_)) return;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return;
    root_ = screens.data->root;
    status_ = atom("_SCREENSAVER_STATUS");
    locked_ = atom("LOCK");
    blanked_ = atom("BLANK");
  }
  ~StandInScreenLocker() {
    quit();
    xcb_disconnect(connection_);
  }
  StandInScreenLocker(const StandInScreenLocker&) = delete;
  StandInScreenLocker& operator=(const StandInScreenLocker&) = delete;

  // Not running (no status at all), running but neither blanked nor locked, blanked, locked.
  enum class State { quit, idle, blanked, locked };

  bool ready() const { return root_ != XCB_WINDOW_NONE && status_ != XCB_ATOM_NONE; }

  void lock() { setState(locked_); }
  void blank() { setState(blanked_); }
  void idle() { setState(0); }
  void quit() {
    if (!ready()) return;
    std::free(xcb_request_check(connection_, xcb_delete_property_checked(connection_, root_, status_)));
  }
  void show(State state) {
    switch (state) {
      case State::quit:
        return quit();
      case State::idle:
        return idle();
      case State::blanked:
        return blank();
      case State::locked:
        return lock();
    }
  }

 private:
  xcb_atom_t atom(std::string_view name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection_,
                              xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                              nullptr);
    xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
  }
  void setState(std::uint32_t state) {
    if (!ready()) return;
    const std::uint32_t status[] = {state, ++changes_, 0};
    std::free(xcb_request_check(connection_, xcb_change_property_checked(connection_, XCB_PROP_MODE_REPLACE, root_,
                                                                         status_, XCB_ATOM_INTEGER, 32, 3, status)));
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_atom_t status_ = XCB_ATOM_NONE;
  xcb_atom_t locked_ = XCB_ATOM_NONE;
  xcb_atom_t blanked_ = XCB_ATOM_NONE;
  std::uint32_t changes_ = 0;
};

}  // namespace quillmere::test
