/*
 * Runs posted tasks one at a time on the thread that calls run(). Delayed tasks wait ordered by
 * due time, then join the back of the ready queue, whose front runs next. One mutex guards both
 * collections and the quit flag, and posting or quitting wakes a sleeping loop.
 */
#include "base/MainLoop.h"

#include <algorithm>

namespace quillmere {

MainLoop::MainLoop() : owner_(std::this_thread::get_id()) {}

void MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
}

TaskHandle MainLoop::postAfter(double seconds, std::function<void()> task) {
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(clampDelay(seconds)));
  TimePoint due = std::chrono::steady_clock::now() + delay;
  auto delayed = std::make_shared<DelayedTask>(std::move(task));
  TaskHandle handle(delayed);
  {
    std::lock_guard lock(mutex_);
    // The sequence number keeps keys distinct, so timers due at the same instant run in posting
    // order.
    delayed_.emplace(std::pair(due, nextSequence_++), std::move(delayed));
    // Cancelled entries stay until due; drop them in bulk so a timer re-armed often cannot pile up.
    if (delayed_.size() >= compactAt_) {
      std::erase_if(delayed_, [](const auto& entry) { return !entry.second->hasWork(); });
      // Spaces out the sweeps: 100 survivors put the next at 200, 10 put it at 64.
      compactAt_ = std::max<std::size_t>(64, delayed_.size() * 2);
    }
  }
  wake_.notify_one();
  return handle;
}

bool MainLoop::isCurrent() const { return owner_.load() == std::this_thread::get_id(); }

void MainLoop::run() {
  owner_ = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  while (!quitting_) {
    // A due delayed task queues behind what was posted before it fell due.
    TimePoint now = std::chrono::steady_clock::now();
    while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
      std::shared_ptr<DelayedTask> task = std::move(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
      if (task->hasWork()) {
        // The work is taken only when its turn comes; an empty result runs nothing.
        ready_.push_back([task = std::move(task)] {
          if (std::function<void()> work = task->take()) work();
        });
      }
    }
    if (!ready_.empty()) {
      std::function<void()> task = std::move(ready_.front());
      ready_.pop_front();
      // Unlocked so the task can itself call post(), postAfter() or quit() without deadlock.
      lock.unlock();
      runTask(task, "main");
      // Destroys the captures before relocking, since their destructors may post too.
      task = nullptr;
      lock.lock();
    } else if (delayed_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, delayed_.begin()->first.first);
    }
  }
}

void MainLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  wake_.notify_all();
}

}  // namespace quillmere
