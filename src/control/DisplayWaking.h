#pragma once

// Waking the displays the way an application may: hold them awake for a while, declare user
// activity, wait until one is awake, and click the main display's centre to dismiss a screen
// saver. The coordinator and the remote-unlock sequence share one instance.
//
// Threads: wakeDisplay and displaysAsleep from any thread (the coordinator calls wakeDisplay on the
// main executor). The two waiting operations are started on the display-interaction queue, wait
// there without blocking it (through its postAfter) and complete on it.

#include <functional>

namespace quillmere {

class DisplayWaking {
 public:
  static constexpr double holdSeconds = 8;

  virtual ~DisplayWaking() = default;

  // Holds the displays awake until holdSeconds after the latest call and declares user activity;
  // true when the declaration succeeded.
  virtual bool wakeDisplay() = 0;
  // Holds the displays awake, declares user activity and, while every display sleeps, polls up to
  // ten times 150 ms apart; completes with true once some display is awake (or their state cannot
  // be read).
  virtual void wakeDisplayAndWait(std::function<void(bool displayAwake)> completion) = 0;
  // True when there is at least one online display and every online display sleeps.
  virtual bool displaysAsleep() = 0;
  // Moves the pointer to the centre of the main display and clicks there once; completes after the
  // click was posted.
  virtual void clickMainDisplayCenter(std::function<void()> completion) = 0;
};

}  // namespace quillmere
