/*
 * Keeps displays awake, waits for one to wake, and clicks the main display through injected
 * platform objects and executors. The hold, its release task and a generation number share one
 * mutex, and the two wake calls take the hold before they declare activity. Waiting is a chain of
 * delayed tasks on the interaction queue, each of which reads the display state afresh and either
 * completes or schedules its successor. Activity declarations, state reads, event posting and
 * completions all happen without the mutex.
 */
#include "control/DisplayWakeService.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/SystemLog.h"

namespace quillmere {
namespace {

// False for an empty list too, so callers test for emptiness separately before they conclude that
// everything sleeps.
bool anyAwake(const std::vector<OnlineDisplay>& displays) {
  return std::any_of(displays.begin(), displays.end(), [](const OnlineDisplay& display) { return !display.isAsleep; });
}

bool declareActivity(DisplayPower& displays) {
  return displays.declareUserActivity(DisplayWakeService::userActivityName);
}

}  // namespace

// The first online display is taken as the main one. Its origin counts: bounds starting at x -1920
// with width 1920 give a centre x of -960.
std::optional<Point> mainDisplayCenter(DisplayPower& displays) {
  auto online = displays.onlineDisplays();
  if (!online || online->empty()) return std::nullopt;
  const Rect& bounds = online->front().bounds;
  return Point{bounds.x + bounds.width / 2, bounds.y + bounds.height / 2};
}

std::shared_ptr<DisplayWakeService> DisplayWakeService::make(std::shared_ptr<DisplayPower> displays,
                                                             std::shared_ptr<EventPoster> events,
                                                             std::shared_ptr<Executor> interactionQueue,
                                                             std::shared_ptr<Executor> mainExecutor) {
  return std::shared_ptr<DisplayWakeService>(new DisplayWakeService(std::move(displays), std::move(events),
                                                                    std::move(interactionQueue),
                                                                    std::move(mainExecutor)));
}

DisplayWakeService::DisplayWakeService(std::shared_ptr<DisplayPower> displays, std::shared_ptr<EventPoster> events,
                                       std::shared_ptr<Executor> interactionQueue,
                                       std::shared_ptr<Executor> mainExecutor)
    : displays_(std::move(displays)),
      events_(std::move(events)),
      interactionQueue_(std::move(interactionQueue)),
      mainExecutor_(std::move(mainExecutor)) {}

// The scheduled task holds only a weak pointer, so a pending release does not delay this
// destructor, and the hold has to be given back here.
DisplayWakeService::~DisplayWakeService() {
  std::lock_guard lock(mutex_);
  if (releaseWorkItem_) releaseWorkItem_->cancel();
  if (heldAssertionID_) displays_->releaseDisplayAwake(*heldAssertionID_);
}

// False means either that a hold already exists or that taking one failed. After a failure the
// identifier stays empty, so the next wake tries again.
bool DisplayWakeService::holdAssertion() {
  if (heldAssertionID_) return false;
  heldAssertionID_ = displays_->holdDisplayAwake(assertionName);
  return heldAssertionID_.has_value();
}

void DisplayWakeService::scheduleRelease() {
  if (releaseWorkItem_) releaseWorkItem_->cancel();
  // A release already under way when this one is scheduled must not release the new hold.
  std::uint64_t generation = ++releaseGeneration_;
  // With holdSeconds at 8, a wake at second 0 schedules generation 1 for second 8, and another at
  // second 5 schedules generation 2 for second 13. If task 1 is already waiting for the mutex, it
  // finds the number changed and leaves the hold alone.
  releaseWorkItem_ = mainExecutor_->postAfter(holdSeconds, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->release(generation);
  });
}

void DisplayWakeService::release(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != releaseGeneration_) return;
  if (releaseWorkItem_) releaseWorkItem_->cancel();
  releaseWorkItem_.reset();
  if (heldAssertionID_) displays_->releaseDisplayAwake(*heldAssertionID_);
  heldAssertionID_.reset();
}

bool DisplayWakeService::wakeDisplay() {
  {
    std::lock_guard lock(mutex_);
    holdAssertion();
  }
  bool nudged = declareActivity(*displays_);
  systemLog(fmt::format("QuillmereWake host wakeDisplay nudge={} displaysAsleep={}", nudged, displaysAsleep()));
  std::lock_guard lock(mutex_);
  // Runs even when the hold was already there, so each call pushes the release back;
  // wakeDisplayAndWait() leaves a pending release at its time.
  scheduleRelease();
  return nudged;
}

void DisplayWakeService::wakeDisplayAndWait(std::function<void(bool displayAwake)> completion) {
  {
    std::lock_guard lock(mutex_);
    // A hold taken here after the last release would otherwise stay until the next wakeDisplay,
    // keeping the displays from ever idling to sleep (and the screen from locking on idle).
    if (holdAssertion() && !releaseWorkItem_) scheduleRelease();
  }
  // Read before activity is declared, since the declaration itself may wake a display; displays
  // found asleep go through at least one poll.
  bool asleep = displaysAsleep();
  declareActivity(*displays_);
  if (!asleep) {
    completeOnQueue([completion = std::move(completion)] { completion(true); });
    return;
  }
  poll(wakePolls, std::move(completion));
}

// Counts down from wakePolls: the tenth task sees remaining at 1 and gives the final answer, about
// 1.5 seconds after the start. Each task owns a shared pointer, which keeps the service alive
// until the completion has run.
void DisplayWakeService::poll(int remaining, std::function<void(bool)> completion) {
  interactionQueue_->postAfter(wakePollInterval,
                               [self = shared_from_this(), remaining, completion = std::move(completion)] {
                                 declareActivity(*self->displays_);
                                 auto displays = self->displays_->onlineDisplays();
                                 // An unreadable or empty display list ends the wait as a success,
                                 // because further polling could not show anything asleep.
                                 if (!displays || displays->empty() || anyAwake(*displays)) {
                                   completion(true);
                                 } else if (remaining > 1) {
                                   self->poll(remaining - 1, completion);
                                 } else {
                                   completion(!self->displaysAsleep());
                                 }
                               });
}

bool DisplayWakeService::displaysAsleep() {
  auto displays = displays_->onlineDisplays();
  return displays && !displays->empty() && !anyAwake(*displays);
}

void DisplayWakeService::clickMainDisplayCenter(std::function<void()> completion) {
  auto center = mainDisplayCenter(*displays_);
  if (!center) {
    completeOnQueue(std::move(completion));
    return;
  }
  events_->postMouseEvent(MouseEvent{MouseEventType::mouseMoved, *center, 0});
  // The task captures the event poster and the centre rather than the service, so the click still
  // follows the move if the service is destroyed during the pause, and it lands where the pointer
  // was sent.
  interactionQueue_->postAfter(clickPause, [events = events_, center = *center, completion = std::move(completion)] {
    events->postMouseEvent(MouseEvent{MouseEventType::leftMouseDown, center, 1});
    events->postMouseEvent(MouseEvent{MouseEventType::leftMouseUp, center, 1});
    completion();
  });
}

// On the queue the completion runs before the caller returns. It may call back into this service,
// so the mutex must not be held here.
void DisplayWakeService::completeOnQueue(std::function<void()> completion) {
  if (interactionQueue_->isCurrent()) {
    completion();
  } else {
    interactionQueue_->post(std::move(completion));
  }
}

}  // namespace quillmere
