#pragma once

// An executor that a test drives, for the queues a unit under test is given.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/Executor.h"

namespace quillmere::test {

// Without an inner executor it holds every task, delayed ones with their delay ignored, until the
// test runs them (runAll, runUntil). With one it passes every task on, immediate ones after
// `postDelay` seconds when that is not zero, each delay first rewritten by the delay rule when one
// is set. Either way it counts what is posted and reports each post to the observer.
// Safe from any thread.
class ManualExecutor final : public Executor {
 public:
  ManualExecutor() = default;
  explicit ManualExecutor(std::shared_ptr<Executor> inner, double postDelay = 0)
      : inner_(std::move(inner)), postDelay_(postDelay) {}

  void post(std::function<void()> task) override;
  TaskHandle postAfter(double seconds, std::function<void()> task) override;
  // While it runs a task; passing on, as the inner executor says.
  bool isCurrent() const override;

  // Rewrites the delay of each postAfter before it is passed on.
  void setDelayRule(std::function<double(double seconds)> rule);
  // Told of each post from the posting thread: nothing for post, the delay asked for postAfter.
  void setObserver(std::function<void(std::optional<double> seconds)> observer);

  // Holding: the tasks held now, and running them (those they post wait for the next run).
  std::size_t heldCount() const;
  std::size_t runAll();
  // Holding: runs the tasks as they come until `done` holds; false when it does not within
  // `patience`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds patience);

  // Every task ever posted, immediate or delayed.
  std::size_t postedCount() const;
  // Immediate tasks posted and not yet finished, now and at most at once.
  int outstanding() const;
  int mostOutstanding() const;
  // Passing on: waits until every task posted before has run on the inner executor; false when
  // that does not happen within `patience`.
  bool drain(std::chrono::milliseconds patience);

 private:
  // Tasks passed on may outlive the executor on their inner one; they reach this weakly.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> held;
    std::function<double(double)> delayRule;
    std::function<void(std::optional<double>)> observer;
    std::optional<std::thread::id> runningOn;
    std::size_t posted = 0;
    int outstanding = 0;
    int mostOutstanding = 0;
  };
  // Counts the post and returns the observer to tell, outside the lock.
  std::function<void(std::optional<double>)> count(bool immediate);
  void hold(std::function<void()> task);
  void runHeld(std::function<void()>& task);

  const std::shared_ptr<Executor> inner_;
  const double postDelay_ = 0;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillmere::test
