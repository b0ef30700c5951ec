/*
 * Turns repeated readings of the displays into sleep and wake events. The first poll runs directly
 * in start; each poll reads the state, compares it with the last known one, arms a timer for the
 * next poll and then tells the observers. The timer's task holds the state only weakly, so a
 * pending poll does not keep it alive.
 */
#include "platform/DisplaySleepMonitor.h"

#include <mutex>
#include <utility>

#include "platform/SessionEventObservers.h"

namespace quillmere {

struct DisplaySleepMonitor::State {
  Reader reader;
  std::shared_ptr<Executor> executor;
  double pollSeconds = kDefaultPollSeconds;
  SessionEventObservers observers;

  mutable std::mutex mutex;
  std::optional<bool> asleep;  // guarded
  TaskHandle timer;            // guarded

  static void poll(const std::weak_ptr<State>& weak) {
    auto state = weak.lock();
    if (!state) return;
    std::optional<bool> now = state->reader();
    std::optional<SessionEvent> change;
    {
      std::lock_guard lock(state->mutex);
      // A state that cannot be read says nothing, so no change is made up from it.
      if (now && state->asleep && *now != *state->asleep) {
        change = *now ? SessionEvent::screensDidSleep : SessionEvent::screensDidWake;
      }
      // The first reading only sets the baseline. A failed read keeps the last known state, so
      // true, nothing, false announces one wake, at the third poll.
      if (now) state->asleep = now;
      state->timer = state->executor->postAfter(state->pollSeconds, [weak] { poll(weak); });
    }
    // Announced after the mutex is released, since a handler may call displaysAsleep, which locks
    // it too.
    if (change) state->observers.announce(*change);
  }
};

DisplaySleepMonitor::Reader DisplaySleepMonitor::readerFor(std::shared_ptr<DisplayPower> displays) {
  return [displays = std::move(displays)]() -> std::optional<bool> {
    auto online = displays->onlineDisplays();
    // With an empty list the loop below would fall through to true and report sleep.
    if (!online || online->empty()) return std::nullopt;
    for (const auto& display : *online) {
      if (!display.isAsleep) return false;
    }
    return true;
  };
}

DisplaySleepMonitor::DisplaySleepMonitor(Reader reader, std::shared_ptr<Executor> executor, double pollSeconds)
    : state_(std::make_shared<State>()) {
  state_->reader = std::move(reader);
  state_->executor = std::move(executor);
  state_->pollSeconds = pollSeconds;
}

DisplaySleepMonitor::~DisplaySleepMonitor() {
  std::lock_guard lock(state_->mutex);
  state_->timer.cancel();
}

void DisplaySleepMonitor::start() { State::poll(state_); }

std::optional<bool> DisplaySleepMonitor::displaysAsleep() const {
  std::lock_guard lock(state_->mutex);
  return state_->asleep;
}

Observation DisplaySleepMonitor::observe(SessionEvent event, std::function<void()> handler) {
  return state_->observers.add(event, std::move(handler));
}

}  // namespace quillmere
