#pragma once

// Display sleep and wake as the X server's DPMS reports them. DPMS sends no events, so the state
// is polled on an executor and each change is announced as screensDidSleep or screensDidWake.
//
// Threads: construct, start and destroy on the executor's thread; observe and displaysOff from any
// thread; handlers run on the executor.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Executor.h"
#include "platform/Observation.h"
#include "platform/SessionState.h"

namespace quillmere {

class DpmsDisplayMonitor final {
 public:
  static constexpr double kDefaultPollSeconds = 2.0;

  // Whether DPMS has switched the monitors off: true when off (standby, suspend or off), false
  // when on or when DPMS is disabled, nothing when it cannot be told.
  using Reader = std::function<std::optional<bool>()>;

  // The reader of an X display (DISPLAY when the name is empty). It keeps its own connection and
  // answers nothing without a display or without the DPMS extension.
  static Reader x11Reader(std::string displayName = {});

  DpmsDisplayMonitor(Reader reader, std::shared_ptr<Executor> executor, double pollSeconds = kDefaultPollSeconds);
  ~DpmsDisplayMonitor();
  DpmsDisplayMonitor(const DpmsDisplayMonitor&) = delete;
  DpmsDisplayMonitor& operator=(const DpmsDisplayMonitor&) = delete;

  // Reads the state now and polls from then on.
  void start();
  // As last read; nothing before the first read or while it cannot be read.
  std::optional<bool> displaysOff() const;

  // Only screensDidSleep and screensDidWake ever come; other events are accepted and never sent.
  Observation observe(SessionEvent event, std::function<void()> handler);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmere
