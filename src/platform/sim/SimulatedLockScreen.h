#pragma once

// A simulated lock screen in front of a simulated input device. Every event posted here goes on to
// the device (which records it); the key events that it delivers are then typed where a person's
// keys would go: while the session is locked, into the lock screen's password field, where Return
// compares the field with the password (unlocking on a match, emptying the field otherwise); while
// unlocked, into the text buffer of the frontmost application. The session can also be scripted to
// unlock on its own at a moment of the clock, as when someone at the computer unlocks it.
//
// Any thread may use it; isLocked() is the thread-safe lock test of the session.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "platform/EventPoster.h"

namespace quillmere {

class SimulatedLockScreen final : public EventPoster {
 public:
  static constexpr std::uint16_t returnKey = 36;

  // An unlocked session whose events go on to `device`.
  SimulatedLockScreen(std::shared_ptr<EventPoster> device, const Clock& clock = systemClock());

  // Locks the session behind `password`, with an empty password field and no self-unlock planned.
  void lock(std::string password);
  void unlock();
  // The session unlocks by itself once the clock reaches `steadySeconds`.
  void unlockOnItsOwnAt(double steadySeconds);

  bool isLocked() const;
  // What has been typed into the password field since it was last emptied.
  std::string passwordField() const;
  // Everything the frontmost application received as text ("\n" for Return).
  std::string frontmostText() const;
  // How many times Return compared the field with the password.
  int attempts() const;

  bool postMouseEvent(const MouseEvent& event) override;
  bool postScrollWheelEvent(const ScrollWheelEvent& event) override;
  bool postKeyboardEvent(const KeyboardEvent& event) override;
  std::optional<Point> currentMouseLocation() override;
  double doubleClickInterval() override;

 private:
  // Under mutex_: applies a self-unlock that is due.
  void unlockIfDue() const;

  std::shared_ptr<EventPoster> device_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  mutable bool locked_ = false;
  std::optional<double> unlockAt_;
  std::string password_;
  mutable std::string field_;
  std::string frontmost_;
  int attempts_ = 0;
};

}  // namespace quillmere
