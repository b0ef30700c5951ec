#pragma once

// The application's lifecycle: the shell's quit command and the termination signals ask for the
// end; the observers run first, then the application exits.
//
// Threads: terminate() from any thread; observers are called on the main executor.

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/Executor.h"
#include "platform/ApplicationLifecycle.h"
#include "platform/Observation.h"

namespace quillmere {

class ApplicationTermination final : public ApplicationLifecycle {
 public:
  // `exit` ends the application (quits the main loop); it runs on the main executor.
  ApplicationTermination(std::shared_ptr<Executor> mainExecutor, std::function<void()> exit);
  ApplicationTermination(const ApplicationTermination&) = delete;
  ApplicationTermination& operator=(const ApplicationTermination&) = delete;

  Observation observeWillTerminate(std::function<void()> handler) override;

  // On the main executor: tells every observer, then runs `exit` after what they posted. Only the
  // first request counts.
  void terminate();

  bool isTerminating() const;

 private:
  struct State;
  std::shared_ptr<Executor> mainExecutor_;
  std::shared_ptr<State> state_;
};

}  // namespace quillmere
