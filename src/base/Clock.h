#pragma once

#include <cstdint>

#include "base/Date.h"

namespace quillmere {

// Where every service reads time, so tests can run it on virtual time.
class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock date: for dates that are stored, sent or shown; it may jump.
  virtual Date now() const = 0;
  // Monotonic seconds from an arbitrary origin: for every elapsed-time rule (timeouts, rates).
  virtual double steadySeconds() const = 0;
  // Monotonic nanoseconds from an arbitrary origin: for per-stage timings.
  virtual std::uint64_t uptimeNanoseconds() const = 0;
};

// The machine's clocks: the system real-time clock and the monotonic clock.
class SystemClock final : public Clock {
 public:
  Date now() const override;
  double steadySeconds() const override;
  std::uint64_t uptimeNanoseconds() const override;
};

// The process-wide SystemClock.
Clock& systemClock();

}  // namespace quillmere
