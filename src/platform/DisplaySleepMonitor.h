#pragma once

// Display sleep and wake as notifications, where the platform only tells the displays' state when
// asked (as X11's DPMS does): the state is polled on an executor and each change is announced as
// screensDidSleep or screensDidWake.
//
// Threads: construct, start and destroy on the executor's thread; observe and displaysAsleep from
// any thread; handlers run on the executor.

#include <functional>
#include <memory>
#include <optional>

#include "base/Executor.h"
#include "platform/DisplayPower.h"
#include "platform/Observation.h"
#include "platform/SessionState.h"

namespace quillmere {

class DisplaySleepMonitor final {
 public:
  static constexpr double kDefaultPollSeconds = 2.0;

  // Whether the displays sleep; nothing when it cannot be told.
  using Reader = std::function<std::optional<bool>()>;

  // Asleep when there are online displays and every one sleeps; nothing when they cannot be read
  // or none is online.
  static Reader readerFor(std::shared_ptr<DisplayPower> displays);

  DisplaySleepMonitor(Reader reader, std::shared_ptr<Executor> executor, double pollSeconds = kDefaultPollSeconds);
  ~DisplaySleepMonitor();
  DisplaySleepMonitor(const DisplaySleepMonitor&) = delete;
  DisplaySleepMonitor& operator=(const DisplaySleepMonitor&) = delete;

  // Reads the state now and polls from then on.
  void start();
  // As last read; nothing before the first read or while it cannot be read.
  std::optional<bool> displaysAsleep() const;

  // Only screensDidSleep and screensDidWake ever come; other events are accepted and never sent.
  Observation observe(SessionEvent event, std::function<void()> handler);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmere
