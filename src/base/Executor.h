#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace quillmere {

// The work of one delayed task, shared by the executor that will run it and the handles that may
// cancel it. For executor implementations; services only see TaskHandle.
class DelayedTask {
 public:
  explicit DelayedTask(std::function<void()> work);

  // The work, once: empty when it was cancelled or already taken.
  std::function<void()> take();
  // Drops the work at once (releasing what it captured) unless it was already taken.
  void cancel();
  // False once cancelled or taken, so executors can discard dead entries early.
  bool hasWork() const;

 private:
  mutable std::mutex mutex_;
  std::function<void()> work_;
};

// Cancels one task scheduled with postAfter. Copyable; holds nothing alive. A default handle is
// empty; cancelling an empty handle, a task that already ran, or twice, does nothing.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::weak_ptr<DelayedTask> task) : task_(std::move(task)) {}

  // From any thread. Once it returns the task will not start; a run already under way goes on.
  void cancel();

 private:
  std::weak_ptr<DelayedTask> task_;
};

// A serial executor: tasks run one at a time, immediate ones in post order, delayed ones in due
// order (ties in post order). A task that throws is logged and does not stop the executor.
class Executor {
 public:
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor() = default;

  // Runs `task` later, never inside this call. Safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` once `seconds` have passed on the executor's steady clock (a negative or NaN delay
  // counts as none). Safe from any thread.
  virtual TaskHandle postAfter(double seconds, std::function<void()> task) = 0;
  // True only while called from a task (or handler) running on this executor.
  virtual bool isCurrent() const = 0;

 protected:
  Executor() = default;

  // Runs one task, logging instead of propagating what it throws.
  static void runTask(const std::function<void()>& task, std::string_view executorLabel);
  // `seconds` made safe for time arithmetic: NaN and negatives to 0, at most about 31 years.
  static double clampDelay(double seconds);
};

}  // namespace quillmere
