#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "base/Executor.h"

namespace quillmere {

// Virtual time for tests: it moves only when the VirtualScheduler advances it.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(Date start) : start_(start.secondsSince1970) {}

  // The start date plus the elapsed virtual time.
  Date now() const override;
  // The elapsed virtual time.
  double steadySeconds() const override;
  std::uint64_t uptimeNanoseconds() const override;

  // Moves the wall clock (as a user changing the date would) without moving elapsed time.
  void setStartDate(Date start) { start_ = start.secondsSince1970; }

 private:
  friend class VirtualScheduler;
  std::atomic<double> start_;
  std::atomic<double> elapsed_{0};
};

// Named virtual queues on one VirtualClock, run deterministically from the test thread: due tasks
// run by due time, then in post order across all queues. Posting from any thread is safe.
class VirtualScheduler {
 public:
  // Starts at 2025-01-01T00:00:00Z unless told otherwise.
  explicit VirtualScheduler(Date start = Date{1735689600.0});
  ~VirtualScheduler();
  VirtualScheduler(const VirtualScheduler&) = delete;
  VirtualScheduler& operator=(const VirtualScheduler&) = delete;

  VirtualClock& clock();
  // The queue standing in for the main thread.
  std::shared_ptr<Executor> mainQueue();
  // A new queue; destroying it drops its pending tasks. The label names it in logged failures.
  std::shared_ptr<Executor> makeQueue(std::string label);

  // Runs every task due at the current virtual time, including those they post, until none is.
  // Does nothing when called from inside a task.
  void runUntilIdle();
  // Moves time forward, running each delayed task with the clock set to its due time, then runs
  // until idle at the new time.
  void advanceBy(double seconds);
  // advanceBy() to an absolute steadySeconds(); a time in the past just runs until idle.
  void advanceTo(double steadySeconds);
  // Tasks posted and neither run nor cancelled, on every queue.
  std::size_t pendingTaskCount() const;

 private:
  struct State;
  class Queue;
  std::shared_ptr<State> state_;
  std::shared_ptr<Executor> main_;
};

}  // namespace quillmere
