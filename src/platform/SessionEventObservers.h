#pragma once

// The observers of session events that a SessionState backend keeps: added and removed from any
// thread, called on the thread that announces an event.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Observation.h"
#include "platform/SessionState.h"

namespace quillmere {

class SessionEventObservers {
 public:
  SessionEventObservers();

  Observation add(SessionEvent event, std::function<void()> handler);
  // Calls every handler of the event, outside the lock; one removed meanwhile is skipped.
  void announce(SessionEvent event) const;

 private:
  struct Registry;
  std::shared_ptr<Registry> registry_;
};

}  // namespace quillmere
