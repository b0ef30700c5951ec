#pragma once

// The end of the application as its parts see it: whoever must finish work before the process
// exits observes the announcement.
//
// Threads: handlers are called on the main executor.

#include <functional>

#include "platform/Observation.h"

namespace quillmere {

class ApplicationLifecycle {
 public:
  virtual ~ApplicationLifecycle() = default;

  // Calls `handler` on the main executor once the application is about to terminate. Work that
  // the handler posts to the main executor still runs before the application exits.
  virtual Observation observeWillTerminate(std::function<void()> handler) = 0;
};

}  // namespace quillmere
