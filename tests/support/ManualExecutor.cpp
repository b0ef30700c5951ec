/*
 * Keeps posted tasks in a queue for the test to run, or hands them to an inner executor when one
 * was given. Both ways go through `count` first, which updates the totals and returns the
 * observer. The queue, counters and callbacks sit in one shared state under its mutex; tasks,
 * observer and delay rule are called with that mutex released, so they may call back into the
 * executor.
 */
#include "support/ManualExecutor.h"

#include <algorithm>
#include <future>
#include <utility>

namespace quillmere::test {

void ManualExecutor::post(std::function<void()> task) {
  if (auto observer = count(true)) observer(std::nullopt);
  // Held tasks live in the state: a strong hold on it from them would never be released.
  auto counted = [weakState = std::weak_ptr<State>(state_), task = std::move(task)] {
    task();
    auto state = weakState.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mutex);
      --state->outstanding;
    }
    state->changed.notify_all();
  };
  if (!inner_) {
    hold(std::move(counted));
  } else if (postDelay_ != 0) {
    inner_->postAfter(postDelay_, std::move(counted));
  } else {
    inner_->post(std::move(counted));
  }
}

// Delayed tasks go unwrapped, so they add to `postedCount()` but not to `outstanding()`.
TaskHandle ManualExecutor::postAfter(double seconds, std::function<void()> task) {
  if (auto observer = count(false)) observer(seconds);
  if (!inner_) {
    hold(std::move(task));
    return {};
  }
  std::function<double(double)> rule;
  {
    std::lock_guard lock(state_->mutex);
    rule = state_->delayRule;
  }
  return inner_->postAfter(rule ? rule(seconds) : seconds, std::move(task));
}

bool ManualExecutor::isCurrent() const {
  if (inner_) return inner_->isCurrent();
  std::lock_guard lock(state_->mutex);
  return state_->runningOn == std::this_thread::get_id();
}

void ManualExecutor::setDelayRule(std::function<double(double)> rule) {
  std::lock_guard lock(state_->mutex);
  state_->delayRule = std::move(rule);
}

void ManualExecutor::setObserver(std::function<void(std::optional<double>)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

std::size_t ManualExecutor::heldCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

std::size_t ManualExecutor::runAll() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(state_->mutex);
    // Taking the whole queue at once leaves later posts for the next run: with two tasks held, the
    // first posting a third, this returns 2 and one stays held.
    tasks = std::exchange(state_->held, {});
  }
  for (auto& task : tasks) runHeld(task);
  return tasks.size();
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    std::function<void()> task;
    {
      std::unique_lock lock(state_->mutex);
      // The deadline bounds only the wait for a task; one already held still runs after it has
      // passed.
      if (!state_->changed.wait_until(lock, deadline, [&] { return !state_->held.empty(); })) return false;
      task = std::move(state_->held.front());
      state_->held.pop_front();
    }
    runHeld(task);
  }
  return true;
}

std::size_t ManualExecutor::postedCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->posted;
}

int ManualExecutor::outstanding() const {
  std::lock_guard lock(state_->mutex);
  return state_->outstanding;
}

int ManualExecutor::mostOutstanding() const {
  std::lock_guard lock(state_->mutex);
  return state_->mostOutstanding;
}

bool ManualExecutor::drain(std::chrono::milliseconds patience) {
  auto reached = std::make_shared<std::promise<void>>();
  auto future = reached->get_future();
  // Goes straight to the inner executor, which must exist, so this marker is neither counted nor
  // observed. The shared promise lets it run even after the wait has given up.
  inner_->post([reached] { reached->set_value(); });
  return future.wait_for(patience) == std::future_status::ready;
}

std::function<void(std::optional<double>)> ManualExecutor::count(bool immediate) {
  std::lock_guard lock(state_->mutex);
  ++state_->posted;
  // Raised before the task is queued, so its end cannot lower the count first. Two posts with
  // neither finished make both numbers 2, and the peak stays 2 when one ends.
  if (immediate) state_->mostOutstanding = std::max(state_->mostOutstanding, ++state_->outstanding);
  return state_->observer;
}

void ManualExecutor::hold(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->held.push_back(std::move(task));
  }
  state_->changed.notify_all();
}

void ManualExecutor::runHeld(std::function<void()>& task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->runningOn = std::this_thread::get_id();
  }
  task();
  std::lock_guard lock(state_->mutex);
  state_->runningOn.reset();
}

}  // namespace quillmere::test
