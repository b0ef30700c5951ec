#pragma once

// A window of the test X client that records the input it receives, for the input tests: it is
// opened on the shared test display, waits until it has the keyboard focus, and hands back each
// key, button and focus event it got, in order.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "X11TestDisplay.h"

namespace quillmere::test {

struct RecordedEvent {
  // "key-press", "key-release", "button-press", "button-release", "focus-in"; an editor window's
  // "copied", "pasted" and "text"
  std::string kind;
  std::uint32_t window = 0;
  // The key code or the button.
  std::uint32_t detail = 0;
  // Keys: the keysym's name under the keymap and modifiers of the moment ("H", "eacute", "Return").
  std::string keysym;
  // Buttons: the place inside the window.
  std::int32_t x = 0;
  std::int32_t y = 0;
  // Keys: the modifier mask (Shift 1, Control 4, ...).
  std::uint32_t state = 0;
  // Milliseconds of the server's clock.
  std::uint32_t time = 0;
  // An editor's: what it copied, what a paste inserted, or its whole text.
  std::string text;
};

class X11RecordingWindow {
 public:
  // A window of that place and size (the client area as asked; the window manager may move it),
  // with the focus; null with the reason in `problem` when it cannot be had.
  static std::unique_ptr<X11RecordingWindow> open(X11TestDisplay& display, int x, int y, int width, int height,
                                                  std::string& problem);
  // Windows of one client (one process) at those frames (x, y, width, height), opened in that
  // order, so that the last is in front with the focus (",takefocus": its client has put the
  // focus where it likes); each records. `moreKeys` are added to each window's description
  // (",nopid": the client does not say which process it is; ",editor": it edits a text of its own
  // and pastes, see TestXClient.cpp).
  static std::unique_ptr<X11RecordingWindow> openSeveral(X11TestDisplay& display,
                                                         const std::vector<std::array<int, 4>>& frames,
                                                         std::string& problem, const std::string& moreKeys = {});

  std::uint32_t window() const { return client_->windows().front(); }
  const std::vector<std::uint32_t>& windows() const { return client_->windows(); }
  pid_t processID() const { return client_->processID(); }

  // The next event; nothing when none comes within thirty seconds.
  std::optional<RecordedEvent> next();
  // Events until (and with) the first that passes the test; nothing when it does not come.
  std::optional<std::vector<RecordedEvent>> until(const std::function<bool(const RecordedEvent&)>& test);
  // The keysyms of the next `count` key presses, the other events skipped.
  std::vector<std::string> keyPresses(std::size_t count);

  // Sends one of the windows a synthetic press of Escape through the server, behind every event
  // the server has handled, so that the client reports it after everything its windows got
  // before; false when the display cannot be reached.
  bool mark(std::uint32_t window) { return sendMarker(displayName_, window); }
  static bool sendMarker(const std::string& displayName, std::uint32_t window);
  static bool isMarker(const RecordedEvent& event);
  static bool isMarkerKey(std::uint32_t keyCode, const std::string& keysym);
  // Marks the window and counts the key presses each window gets until the marker; nothing when
  // it does not come.
  std::optional<std::map<std::uint32_t, std::size_t>> keyPressesUntilMarked(std::uint32_t window);

 private:
  X11RecordingWindow(std::unique_ptr<TestXClient> client, std::string displayName)
      : client_(std::move(client)), displayName_(std::move(displayName)) {}
  std::unique_ptr<TestXClient> client_;
  std::string displayName_;
};

// How long a key code lent to a character should keep it before it is lent anew, where a test reads
// what a recording window made of each press: the window reads a changed keymap only when it gets
// to the notification (and compiles it, much more slowly under the sanitizers).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr double kRecordingKeymapHold = 0.75;
#else
inline constexpr double kRecordingKeymapHold = 0.4;
#endif

// Runs setxkbmap with the arguments on the display and waits for it; false when it fails.
bool setKeyboardLayout(X11TestDisplay& display, const std::vector<std::string>& arguments);

}  // namespace quillmere::test
