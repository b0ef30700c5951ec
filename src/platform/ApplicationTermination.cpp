/*
 * Ends the application in two steps on the main executor: one task calls the observers, and a
 * second, posted from within it, calls the exit function. Registering, cancelling and terminating
 * meet in one State behind a mutex. Posted tasks and cancellation closures hold it weakly, so they
 * do nothing once this object is gone.
 */
#include "platform/ApplicationTermination.h"

#include <utility>
#include <vector>

namespace quillmere {

struct ApplicationTermination::State {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> observers;  // guarded
  std::uint64_t nextObserver = 0;                                             // guarded
  bool terminating = false;                                                   // guarded
  std::function<void()> exit;
};

ApplicationTermination::ApplicationTermination(std::shared_ptr<Executor> mainExecutor, std::function<void()> exit)
    : mainExecutor_(std::move(mainExecutor)), state_(std::make_shared<State>()) {
  state_->exit = std::move(exit);
}

Observation ApplicationTermination::observeWillTerminate(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  std::uint64_t key = ++state_->nextObserver;
  state_->observers.emplace(key, std::make_shared<std::function<void()>>(std::move(handler)));
  return Observation([weak = std::weak_ptr<State>(state_), key] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      state->observers.erase(key);
    }
  });
}

bool ApplicationTermination::isTerminating() const {
  std::lock_guard lock(state_->mutex);
  return state_->terminating;
}

void ApplicationTermination::terminate() {
  {
    std::lock_guard lock(state_->mutex);
    // A repeated request stops here before posting, so observers and exit run at most once.
    if (state_->terminating) return;
    state_->terminating = true;
  }
  std::weak_ptr<State> weak = state_;
  auto mainExecutor = mainExecutor_;
  mainExecutor->post([weak, mainExecutor] {
    auto state = weak.lock();
    if (!state) return;
    std::vector<std::uint64_t> keys;
    {
      std::lock_guard lock(state->mutex);
      // Ascending keys give the order of registration. An observer added during the pass is not in
      // this list; with keys 1, 2 and 3, if 1 cancels 2, then 1 and 3 run.
      for (const auto& entry : state->observers) keys.push_back(entry.first);
    }
    // Looked up one by one, so an observer that another one cancels is not called.
    for (std::uint64_t key : keys) {
      std::shared_ptr<std::function<void()>> observer;
      {
        std::lock_guard lock(state->mutex);
        auto found = state->observers.find(key);
        if (found == state->observers.end()) continue;
        // This copy keeps the handler alive once the lock is dropped, so it may cancel itself or
        // register another without deadlock.
        observer = found->second;
      }
      (*observer)();
    }
    // Posted after the observers ran, so the work they posted comes first.
    mainExecutor->post([weak] {
      if (auto state = weak.lock()) {
        if (state->exit) state->exit();
      }
    });
  });
}

}  // namespace quillmere
