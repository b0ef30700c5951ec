#pragma once

// A screen locker of the tests' own on a test X display, in the manner of xscreensaver: a daemon, a
// client of its own whose unmapped window carries _SCREENSAVER_VERSION, keeps its state in the root
// window's _SCREENSAVER_STATUS (the state's atom, LOCK or BLANK or 0, then the time of the change,
// then one number per screen), and while locked shows its lock screen, an override-redirect window
// over the whole screen, with the keyboard grabbed; it takes the status away when it quits. The
// test can also kill the daemon (its client ends, the status stays, as after a kill -9), write the
// status as any other client could, or cover the screen with such a window of another client.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace quillmere::test {

class StandInScreenLocker {
 public:
  explicit StandInScreenLocker(std::string displayName) : displayName_(std::move(displayName)) {
    writer_ = connect(displayName_);
    if (!writer_) return;
    status_ = atom(writer_, "_SCREENSAVER_STATUS");
    locked_ = atom(writer_, "LOCK");
    blanked_ = atom(writer_, "BLANK");
    version_ = atom(writer_, "_SCREENSAVER_VERSION");
  }
  ~StandInScreenLocker() {
    quit();
    if (writer_) xcb_disconnect(writer_);
  }
  StandInScreenLocker(const StandInScreenLocker&) = delete;
  StandInScreenLocker& operator=(const StandInScreenLocker&) = delete;

  // Not running (no status at all), running but neither blanked nor locked, blanked, locked.
  enum class State { quit, idle, blanked, locked };

  bool ready() const { return root_ != XCB_WINDOW_NONE && status_ != XCB_ATOM_NONE; }

  // What the running daemon does: starts when it is not running, and shows its lock screen while
  // locked. quit() ends it properly.
  void lock() { show(State::locked); }
  void blank() { show(State::blanked); }
  void idle() { show(State::idle); }
  void quit() {
    if (!ready()) return;
    endDaemon();
    std::free(xcb_request_check(writer_, xcb_delete_property_checked(writer_, root_, status_)));
    uncover();
  }
  void show(State state) {
    if (state == State::quit) return quit();
    startDaemon();
    write(state);
    if (state == State::locked) {
      showLockScreen();
    } else {
      hideLockScreen();
    }
  }

  // The daemon's client ends at once, without a word: its windows and its grab go, its last status
  // stays on the root window.
  void killDaemon() { endDaemon(); }
  // Writes the status as any client could, whatever the daemon does.
  void forge(State state) {
    if (state == State::quit) {
      std::free(xcb_request_check(writer_, xcb_delete_property_checked(writer_, root_, status_)));
    } else {
      write(state);
    }
  }
  // Another client puts an override-redirect window over the whole screen, above everything, and
  // grabs the keyboard for it when nobody holds it.
  void coverByAnotherClient() {
    if (!ready() || cover_ != XCB_WINDOW_NONE) return;
    cover_ = fullScreenWindow(writer_, 1);
  }
  void uncover() {
    if (!writer_) return;
    if (cover_ == XCB_WINDOW_NONE) return;
    xcb_ungrab_keyboard(writer_, XCB_CURRENT_TIME);
    xcb_destroy_window(writer_, cover_);
    sync(writer_);
    cover_ = XCB_WINDOW_NONE;
  }

  // Key presses the lock screen got so far, waiting up to `patience` for at least `atLeast`.
  std::size_t keyPresses(std::size_t atLeast = 0, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (daemon_) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(daemon_)) {
          if ((event->response_type & 0x7f) == XCB_KEY_PRESS) ++keyPresses_;
          std::free(event);
        }
      }
      if (keyPresses_ >= atLeast || std::chrono::steady_clock::now() >= deadline) return keyPresses_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static xcb_connection_t* connect(const std::string& name) {
    xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return nullptr;
    }
    return connection;
  }
  xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
    if (root_ == XCB_WINDOW_NONE) {
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
      root_ = screen->root;
      width_ = screen->width_in_pixels;
      height_ = screen->height_in_pixels;
    }
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection,
                              xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                              nullptr);
    xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
  }
  static void sync(xcb_connection_t* connection) {
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }
  void write(State state) {
    if (!ready()) return;
    const std::uint32_t value = state == State::locked ? locked_ : state == State::blanked ? blanked_ : 0;
    const std::uint32_t status[] = {value, ++changes_, 0};
    std::free(xcb_request_check(writer_, xcb_change_property_checked(writer_, XCB_PROP_MODE_REPLACE, root_, status_,
                                                                     XCB_ATOM_INTEGER, 32, 3, status)));
  }
  void startDaemon() {
    if (daemon_ || !ready()) return;
    daemon_ = connect(displayName_);
    if (!daemon_) return;
    const xcb_window_t window = xcb_generate_id(daemon_);
    const std::uint32_t overrideRedirect = 1;
    xcb_create_window(daemon_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    const std::string_view version = "5.45";
    xcb_change_property(daemon_, XCB_PROP_MODE_REPLACE, window, version_, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(version.size()), version.data());
    sync(daemon_);
  }
  void endDaemon() {
    if (!daemon_) return;
    xcb_disconnect(daemon_);
    daemon_ = nullptr;
    lockScreen_ = XCB_WINDOW_NONE;
    // The server has let go of the client's windows once another client's request is answered.
    sync(writer_);
  }
  // An override-redirect window over the whole screen, mapped on top with the keyboard grabbed in
  // one of `attempts`.
  xcb_window_t fullScreenWindow(xcb_connection_t* connection, int attempts) {
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root_, 0, 0, width_, height_, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(connection, window);
    // A window manager or a test client may hold the keyboard a moment; a locker tries again.
    for (int attempt = 0; attempt < attempts; ++attempt) {
      xcb_grab_keyboard_reply_t* grab = xcb_grab_keyboard_reply(connection,
                                                                xcb_grab_keyboard(connection, 0, window,
                                                                                  XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                                                                  XCB_GRAB_MODE_ASYNC),
                                                                nullptr);
      const bool held = grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
      std::free(grab);
      if (held) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sync(connection);
    return window;
  }
  void showLockScreen() {
    if (!daemon_ || lockScreen_ != XCB_WINDOW_NONE) return;
    lockScreen_ = fullScreenWindow(daemon_, 100);
  }
  void hideLockScreen() {
    if (!daemon_ || lockScreen_ == XCB_WINDOW_NONE) return;
    xcb_ungrab_keyboard(daemon_, XCB_CURRENT_TIME);
    xcb_destroy_window(daemon_, lockScreen_);
    sync(daemon_);
    lockScreen_ = XCB_WINDOW_NONE;
  }

  std::string displayName_;
  xcb_connection_t* writer_ = nullptr;
  xcb_connection_t* daemon_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  xcb_window_t lockScreen_ = XCB_WINDOW_NONE;
  xcb_window_t cover_ = XCB_WINDOW_NONE;
  xcb_atom_t status_ = XCB_ATOM_NONE;
  xcb_atom_t locked_ = XCB_ATOM_NONE;
  xcb_atom_t blanked_ = XCB_ATOM_NONE;
  xcb_atom_t version_ = XCB_ATOM_NONE;
  std::uint32_t changes_ = 0;
  std::size_t keyPresses_ = 0;
};

}  // namespace quillmere::test
