/*
 * Implements the pieces executors share: a delayed task's one-time work, the handle that cancels
 * it, and a wrapper that logs what a task throws. Cancelling claims the work through take(), so it
 * is either run or dropped, not both.
 */
#include "base/Executor.h"

#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/SystemLog.h"

namespace quillmere {

DelayedTask::DelayedTask(std::function<void()> work) : work_(std::move(work)) {}

std::function<void()> DelayedTask::take() {
  std::lock_guard lock(mutex_);
  // The exchange leaves work_ definitely empty, which a plain move does not promise.
  return std::exchange(work_, nullptr);
}

void DelayedTask::cancel() {
  // Destroyed outside the lock: the captures' destructors may do anything, cancel included.
  std::function<void()> dropped = take();
}

bool DelayedTask::hasWork() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(work_);
}

void TaskHandle::cancel() {
  if (auto task = task_.lock()) task->cancel();
}

void Executor::runTask(const std::function<void()>& task, std::string_view executorLabel) {
  try {
    task();
  } catch (const std::exception& error) {
    systemLog(fmt::format("task on {} threw: {}", executorLabel, error.what()));
  } catch (...) {
    systemLog(fmt::format("task on {} threw a non-standard exception", executorLabel));
  }
}

double Executor::clampDelay(double seconds) {
  constexpr double kLongest = 1e9;
  // NaN needs its own test: it fails both comparisons and would otherwise come out as kLongest.
  if (std::isnan(seconds) || seconds <= 0) return 0;
  return seconds < kLongest ? seconds : kLongest;
}

}  // namespace quillmere
