#include "base/Clock.h"

#include <chrono>

namespace quillmere {

Date SystemClock::now() const {
  auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return Date{std::chrono::duration<double>(sinceEpoch).count()};
}

double SystemClock::steadySeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::uint64_t SystemClock::uptimeNanoseconds() const {
  auto sinceOrigin = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceOrigin).count());
}

Clock& systemClock() {
  // Never destroyed: a worker still finishing its task while the process exits may read the time
  // after static objects are gone.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

}  // namespace quillmere
