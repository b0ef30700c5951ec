#pragma once

// Synthetic input on an X11 display through XTest.
//
// - Mouse events move the pointer to the point (rounded to a pixel) and press or release button 1.
//   X carries no click count: a double click is two presses within the toolkit's double-click
//   time, which the click counting upstream keeps to.
// - Scrolls become clicks of the wheel buttons (4 up, 5 down, 6 left, 7 right), one per
//   scrollPixelsPerClick pixels; what is left over waits, per axis, for the next scroll in the
//   same direction.
// - Keys go through the table of virtual key codes to X key codes. Command holds Control, so the
//   phone's copy, paste and undo chords act as Linux applications expect; option holds Alt.
// - Unicode text is typed character by character: through the key that types it on the current
//   layout (with Shift when needed), else through a spare key code (one with no keysym) lent the
//   character's keysym. Lent key codes get their empty mapping back once no text has needed them
//   for spareKeyHold seconds: clients read a changed mapping only when they get to the
//   notification of it, after the key event has gone out, so a mapping taken back at once would
//   leave them nothing to type. They are also given back when the poster is destroyed, and a key
//   code whose mapping someone else changed meanwhile is left as it is.
//
// Any thread.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/Executor.h"
#include "platform/EventPoster.h"
#include "platform/linux/X11InputConnection.h"

namespace quillmere {

class X11EventPoster final : public EventPoster {
 public:
  static constexpr double scrollPixelsPerClick = 40;
  // The double-click time GTK and Qt use unless told otherwise.
  static constexpr double doubleClickSeconds = 0.4;
  static constexpr double spareKeyHold = 0.25;

  // `restoreExecutor` runs the return of lent key codes.
  X11EventPoster(std::shared_ptr<X11InputConnection> connection, std::shared_ptr<Executor> restoreExecutor);
  ~X11EventPoster() override;
  X11EventPoster(const X11EventPoster&) = delete;
  X11EventPoster& operator=(const X11EventPoster&) = delete;

  bool postMouseEvent(const MouseEvent& event) override;
  bool postScrollWheelEvent(const ScrollWheelEvent& event) override;
  bool postKeyboardEvent(const KeyboardEvent& event) override;
  std::optional<Point> currentMouseLocation() override;
  double doubleClickInterval() override;

  // The key codes lent to characters right now.
  std::vector<std::uint8_t> lentKeyCodes();
  // Gives every lent key code its mapping back now.
  void restoreLentKeyCodes();

 private:
  struct Lent {
    std::uint8_t keyCode = 0;
    std::vector<std::uint32_t> original;
    std::vector<std::uint32_t> given;
  };

  // Below here, the lock is held.
  bool typeText(const std::u16string& text);
  bool typeKeysym(std::uint32_t keysym, const std::optional<X11KeyboardLayout>& layout);
  std::optional<std::uint8_t> lend(std::uint32_t keysym);
  void scheduleRestore();
  void restore();
  bool scrollAxis(double& remainder, std::int32_t delta, std::uint8_t positiveButton, std::uint8_t negativeButton);
  void pressModifier(std::uint8_t keyCode, bool down);

  // The lock of the poster's state, shared with restore tasks that may outlive the poster.
  struct Guard {
    std::mutex lock;
    X11EventPoster* poster = nullptr;
  };

  std::shared_ptr<X11InputConnection> connection_;
  std::shared_ptr<Executor> restoreExecutor_;
  std::shared_ptr<Guard> guard_;
  bool buttonDown_ = false;
  double verticalRemainder_ = 0;
  double horizontalRemainder_ = 0;
  // How many posted modifier presses hold each key code down (command and control share one).
  std::array<int, 256> modifierHolds_{};
  std::map<std::uint32_t, Lent> lent_;
  TaskHandle restoreTask_;
};

}  // namespace quillmere
