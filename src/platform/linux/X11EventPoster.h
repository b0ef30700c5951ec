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
//   character's keysym. A client reads a changed mapping only when it gets to the notification of
//   it, and names a key press with the mapping as it is then: a lent key code keeps its keysym
//   until the client that got its press has handled it. Where that client lists _NET_WM_PING, it
//   is pinged after the presses, and its answer (which comes only after every event before the
//   ping) says so; otherwise, or when no answer comes within pingPatience, the key code is held
//   for a hold (by default spareKeyHold seconds) after its last press. When every spare key code
//   is lent, the one pressed longest ago is lent anew once its client is done with it; postText
//   types up to there and says when to look again, so no character is ever lost or misnamed.
//   Lent key codes get their empty mapping back once no text needs them and their clients are
//   done with them, and when the poster is destroyed; a key code whose mapping someone else
//   changed meanwhile is left as it is.
// - What the poster handled of a text's characters (the keysyms it lent, the mappings it read)
//   is wiped when it lets go of it: the text may be a password.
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

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/WipingAllocator.h"
#include "platform/EventPoster.h"
#include "platform/linux/X11InputConnection.h"

namespace quillmere {

class X11EventPoster final : public EventPoster {
 public:
  static constexpr double scrollPixelsPerClick = 40;
  // The double-click time GTK and Qt use unless told otherwise.
  static constexpr double doubleClickSeconds = 0.4;
  // Seconds a lent key code keeps its keysym after its last press when its client does not say
  // sooner that it has handled the press: long enough for a client busy with other work.
  static constexpr double spareKeyHold = 3;
  // Seconds a pinged client may take to answer before its key codes are held as if it had not
  // been pinged: past them it is one a window manager would call not responding.
  static constexpr double pingPatience = 10;
  // Seconds between looks for a ping's answer.
  static constexpr double pingPoll = 0.02;

  // `restoreExecutor` runs the return of lent key codes; `clock` times their holds, `hold` seconds
  // each.
  X11EventPoster(std::shared_ptr<X11InputConnection> connection, std::shared_ptr<Executor> restoreExecutor,
                 const Clock& clock = systemClock(), double hold = spareKeyHold);
  ~X11EventPoster() override;
  X11EventPoster(const X11EventPoster&) = delete;
  X11EventPoster& operator=(const X11EventPoster&) = delete;

  bool postMouseEvent(const MouseEvent& event) override;
  bool postScrollWheelEvent(const ScrollWheelEvent& event) override;
  // A key event with a Unicode string types as much of it as postText would, and fails when that
  // is not all of it.
  bool postKeyboardEvent(const KeyboardEvent& event) override;
  TextPosting postText(std::u16string_view text) override;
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
    // Steady-clock seconds when its last press was sent.
    double lastUsed = 0;
    // The window whose client got the last press, pinged with that token after it.
    std::optional<std::uint32_t> pinged;
    std::uint32_t token = 0;
    // That client answered: it has handled the press.
    bool answered = false;
  };
  // Keyed by the lent keysym, which may be a password's character.
  using LentKeys = std::map<std::uint32_t, Lent, std::less<>, WipingAllocator<std::pair<const std::uint32_t, Lent>>>;
  // A key code for a keysym no key types; without one, whether one will be free later.
  struct Lending {
    std::optional<std::uint8_t> keyCode;
    bool later = false;
  };

  // Below here, the lock is held.
  Lending lend(std::uint32_t keysym, const std::set<std::uint8_t>& pressedNow);
  // Takes in the pings answered so far.
  void takeAnswers();
  // Seconds until the client that got the key code's last press is done with it (0 when it is).
  double untilFree(const Lent& lent, double now) const;
  bool isLent(std::uint8_t keyCode) const;
  // Gives the lent key codes back once their holds are over, all of them at once.
  void scheduleRestore();
  void restore(bool evenWithinHold);
  bool scrollAxis(double& remainder, std::int32_t delta, std::uint8_t positiveButton, std::uint8_t negativeButton);
  void pressModifier(std::uint8_t keyCode, bool down);

  // The lock of the poster's state, shared with restore tasks that may outlive the poster.
  struct Guard {
    std::mutex lock;
    X11EventPoster* poster = nullptr;
  };

  std::shared_ptr<X11InputConnection> connection_;
  std::shared_ptr<Executor> restoreExecutor_;
  const Clock& clock_;
  const double hold_;
  std::shared_ptr<Guard> guard_;
  bool buttonDown_ = false;
  double verticalRemainder_ = 0;
  double horizontalRemainder_ = 0;
  // How many posted modifier presses hold each key code down (command and control share one).
  std::array<int, 256> modifierHolds_{};
  LentKeys lent_;
  // Far from the server times a window manager's pings carry.
  std::uint32_t lastToken_ = 0x80000000;
  TaskHandle restoreTask_;
};

}  // namespace quillmere
