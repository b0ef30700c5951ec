#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/Clock.h"
#include "base/Executor.h"
#include "platform/ProcessRunner.h"

namespace quillmere {

// The identifiers (UDIDs) of the booted simulators, as the development tools' simulator control
// command lists them, refreshed in the background at most every 5 seconds and only when someone
// reads them. Where the command does not exist (any Linux host) every refresh is a launch failure
// and the set stays empty.
//
// Reads never wait for the command: they return the set as last read. A command that does not end
// within 10 seconds is killed and counts as a launch failure.
class SimulatorCatalog final {
 public:
  // Seconds after which the set is read again.
  static constexpr double lifetime = 5;
  static constexpr double commandTimeout = 10;
  static ProcessRequest command();

  // Refreshes run on `background`; `onChange` is called on `mainExecutor`.
  SimulatorCatalog(std::shared_ptr<ProcessRunner> runner, std::shared_ptr<Executor> background,
                   std::shared_ptr<Executor> mainExecutor, const Clock& clock);
  ~SimulatorCatalog();
  SimulatorCatalog(const SimulatorCatalog&) = delete;
  SimulatorCatalog& operator=(const SimulatorCatalog&) = delete;

  // The set as last read; starts a refresh when it is older than the lifetime and none runs.
  // Any thread.
  std::set<std::string> currentBootedIdentifiers();

  // Called on the main executor after a refresh changed the set. Main thread.
  void setOnChange(std::function<void()> onChange);
  bool hasOnChange() const;

 private:
  struct State;
  static void refresh(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace quillmere
