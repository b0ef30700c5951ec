/*
 * Runs the tasks of several queues on the calling thread against a virtual clock, so delays pass
 * without real waiting. The queues add their tasks to one shared map, ordered by due time and then
 * by posting order. runUntilIdle() takes out the first due entry, runs it without holding the lock
 * and repeats; advanceTo() moves the clock from one due time to the next between such rounds.
 */
#include "base/VirtualScheduler.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere {

Date VirtualClock::now() const { return Date{start_.load() + elapsed_.load()}; }

double VirtualClock::steadySeconds() const { return elapsed_.load(); }

std::uint64_t VirtualClock::uptimeNanoseconds() const {
  // Rounding keeps a product just under a whole number from losing a nanosecond.
  return static_cast<std::uint64_t>(std::llround(elapsed_.load() * 1e9));
}

// Shared by the scheduler and its queues, so a queue that outlives the scheduler can still post
// and drop entries.
struct VirtualScheduler::State {
  struct Entry {
    std::uint64_t queue;
    // Shared with the queue, so the name outlasts a queue that is destroyed while its own task
    // runs.
    std::shared_ptr<const std::string> label;
    std::shared_ptr<DelayedTask> task;
  };

  explicit State(Date start) : clock(start) {}

  VirtualClock clock;
  mutable std::mutex mutex;
  std::map<std::pair<double, std::uint64_t>, Entry> entries;
  std::uint64_t nextSequence = 0;
  std::uint64_t nextQueue = 1;
  // The queue whose task is running (0 for none) and the thread running it.
  std::uint64_t runningQueue = 0;
  std::thread::id runningThread;

  void add(std::uint64_t queue, std::shared_ptr<const std::string> label, double delay,
           std::shared_ptr<DelayedTask> task) {
    std::lock_guard lock(mutex);
    double due = clock.elapsed_.load() + delay;
    // The sequence number breaks ties: two tasks due at 5.0 run in the order they were posted,
    // even from different queues.
    entries.emplace(std::pair(due, nextSequence++), Entry{queue, std::move(label), std::move(task)});
  }

  void dropQueue(std::uint64_t queue) {
    std::vector<Entry> dropped;
    std::lock_guard lock(mutex);
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.queue == queue) {
        dropped.push_back(std::move(it->second));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    // `dropped` goes after the lock (declared first): the tasks' captures may post again.
  }
};

class VirtualScheduler::Queue final : public Executor {
 public:
  Queue(std::shared_ptr<State> state, std::uint64_t id, std::string label)
      : state_(std::move(state)), id_(id), label_(std::make_shared<const std::string>(std::move(label))) {}
  ~Queue() override { state_->dropQueue(id_); }

  void post(std::function<void()> task) override {
    state_->add(id_, label_, 0, std::make_shared<DelayedTask>(std::move(task)));
  }

  TaskHandle postAfter(double seconds, std::function<void()> task) override {
    auto delayed = std::make_shared<DelayedTask>(std::move(task));
    // The handle is made first because the next line moves `delayed` away.
    TaskHandle handle(delayed);
    state_->add(id_, label_, clampDelay(seconds), std::move(delayed));
    return handle;
  }

  bool isCurrent() const override {
    std::lock_guard lock(state_->mutex);
    return state_->runningQueue == id_ && state_->runningThread == std::this_thread::get_id();
  }

  static void run(const std::function<void()>& work, const std::string& label) { runTask(work, label); }

 private:
  std::shared_ptr<State> state_;
  std::uint64_t id_;
  std::shared_ptr<const std::string> label_;
};

// makeQueue() uses state_, so state_ must be built before main_.
VirtualScheduler::VirtualScheduler(Date start) : state_(std::make_shared<State>(start)), main_(makeQueue("main")) {}

VirtualScheduler::~VirtualScheduler() = default;

VirtualClock& VirtualScheduler::clock() { return state_->clock; }

std::shared_ptr<Executor> VirtualScheduler::mainQueue() { return main_; }

std::shared_ptr<Executor> VirtualScheduler::makeQueue(std::string label) {
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->nextQueue++;
  }
  return std::make_shared<Queue>(state_, id, std::move(label));
}

void VirtualScheduler::runUntilIdle() {
  for (;;) {
    State::Entry entry;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->runningQueue != 0) {
        assert(!"runUntilIdle called from inside a task");
        return;
      }
      auto first = state_->entries.begin();
      if (first == state_->entries.end() || first->first.first > state_->clock.elapsed_.load()) return;
      entry = std::move(first->second);
      state_->entries.erase(first);
      // The marks are set under the lock, but the task runs after it is released: a task may post
      // or call isCurrent(), and both take this non-recursive mutex.
      state_->runningQueue = entry.queue;
      state_->runningThread = std::this_thread::get_id();
    }
    // An entry whose work is gone gives an empty function and is dropped without running.
    if (std::function<void()> work = entry.task->take()) Queue::run(work, *entry.label);
    std::lock_guard lock(state_->mutex);
    state_->runningQueue = 0;
  }
}

void VirtualScheduler::advanceBy(double seconds) {
  // A zero or negative amount leaves the clock where it is but still runs what is already due.
  advanceTo(state_->clock.elapsed_.load() + (seconds > 0 ? seconds : 0));
}

void VirtualScheduler::advanceTo(double steadySeconds) {
  for (;;) {
    runUntilIdle();
    std::lock_guard lock(state_->mutex);
    // A mark still set means a task is in progress, so the clock is left alone.
    if (state_->runningQueue != 0) return;
    auto first = state_->entries.begin();
    if (first == state_->entries.end() || !(first->first.first <= steadySeconds)) break;
    // The clock stops at each due time. With tasks due at 1 and 3 and a target of 5, they run at 1
    // and 3, and a task that the first one posts with a delay of 1 runs at 2, between them. The
    // max keeps the clock from going back.
    state_->clock.elapsed_ = std::max(first->first.first, state_->clock.elapsed_.load());
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->clock.elapsed_ = std::max(steadySeconds, state_->clock.elapsed_.load());
  }
  runUntilIdle();
}

std::size_t VirtualScheduler::pendingTaskCount() const {
  std::lock_guard lock(state_->mutex);
  // Entries without work stay in the map until they come due, so the map's size would count too
  // many.
  return static_cast<std::size_t>(std::count_if(state_->entries.begin(), state_->entries.end(),
                                                [](const auto& entry) { return entry.second.task->hasWork(); }));
}

}  // namespace quillmere
