/*
 * Plays displays that sleep and wake by a scripted rule, and logs what the host asks of them. The
 * rule is applied lazily: no timer runs, so sleep flags change when a declaration or a
 * display-list read arrives, or when a test sets them. The count of declarations starts again at
 * zero whenever the sleep state is set. Public methods lock the mutex and the private helpers
 * expect it held, so a helper must not lock it again.
 */
#include "platform/sim/SimulatedDisplays.h"

#include <algorithm>

namespace quillmere {

// The clock is kept by reference and must outlive this object.
SimulatedDisplays::SimulatedDisplays(const Clock& clock)
    : clock_(clock), displays_{OnlineDisplay{1, Rect{0, 0, 1512, 982}, false}} {}

void SimulatedDisplays::setDisplays(std::vector<OnlineDisplay> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
  declarationsWhileAsleep_ = 0;
}

void SimulatedDisplays::setAsleep(bool asleep) {
  for (OnlineDisplay& display : displays_) display.isAsleep = asleep;
  declarationsWhileAsleep_ = 0;
}

void SimulatedDisplays::setAllAsleep(bool asleep) {
  std::lock_guard lock(mutex_);
  setAsleep(asleep);
}

void SimulatedDisplays::wakeAfterDeclarations(int count) {
  std::lock_guard lock(mutex_);
  rule_ = WakeRule::afterDeclarations;
  // A count of zero or less becomes 1.
  wakeDeclarations_ = std::max(count, 1);
  declarationsWhileAsleep_ = 0;
}

void SimulatedDisplays::wakeAt(double steadySeconds) {
  std::lock_guard lock(mutex_);
  rule_ = WakeRule::atTime;
  wakeTime_ = steadySeconds;
}

void SimulatedDisplays::neverWake() {
  std::lock_guard lock(mutex_);
  rule_ = WakeRule::never;
}

void SimulatedDisplays::setDisplayListAvailable(bool available) {
  std::lock_guard lock(mutex_);
  displayListAvailable_ = available;
}

void SimulatedDisplays::setHoldsAvailable(bool available) {
  std::lock_guard lock(mutex_);
  holdsAvailable_ = available;
}

void SimulatedDisplays::setDeclarationsAccepted(bool accepted) {
  std::lock_guard lock(mutex_);
  declarationsAccepted_ = accepted;
}

void SimulatedDisplays::setActivitiesAvailable(bool available) {
  std::lock_guard lock(mutex_);
  activitiesAvailable_ = available;
}

std::vector<SimulatedDisplays::Hold> SimulatedDisplays::holds() const {
  std::lock_guard lock(mutex_);
  return holds_;
}

std::vector<SimulatedDisplays::Hold> SimulatedDisplays::heldNow() const {
  std::lock_guard lock(mutex_);
  std::vector<Hold> held;
  std::copy_if(holds_.begin(), holds_.end(), std::back_inserter(held),
               [](const Hold& hold) { return !hold.releasedAt; });
  return held;
}

std::vector<SimulatedDisplays::Declaration> SimulatedDisplays::declarations() const {
  std::lock_guard lock(mutex_);
  return declarations_;
}

std::vector<SimulatedDisplays::Activity> SimulatedDisplays::activities() const {
  std::lock_guard lock(mutex_);
  return activities_;
}

void SimulatedDisplays::wakeIfDue() {
  // Once the time has passed the rule stays due, so displays put to sleep afterwards wake at the
  // next declaration or list read.
  if (rule_ == WakeRule::atTime && clock_.steadySeconds() >= wakeTime_) setAsleep(false);
}

std::optional<std::uint32_t> SimulatedDisplays::holdDisplayAwake(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!holdsAvailable_) return std::nullopt;
  holds_.push_back(Hold{nextHold_, std::string(name), clock_.steadySeconds(), std::nullopt});
  return nextHold_++;
}

void SimulatedDisplays::releaseDisplayAwake(std::uint32_t holdID) {
  std::lock_guard lock(mutex_);
  for (Hold& hold : holds_) {
    // The check on releasedAt keeps the time of the first release when a hold is released twice;
    // an unknown id changes nothing.
    if (hold.id == holdID && !hold.releasedAt) hold.releasedAt = clock_.steadySeconds();
  }
}

bool SimulatedDisplays::declareUserActivity(std::string_view name) {
  std::lock_guard lock(mutex_);
  // A refused declaration is neither logged nor counted towards waking.
  if (!declarationsAccepted_) return false;
  declarations_.push_back(Declaration{std::string(name), clock_.steadySeconds()});
  wakeIfDue();
  bool anyAsleep = std::any_of(displays_.begin(), displays_.end(),
                               [](const auto& display) { return display.isAsleep; });
  // The operand order matters: the counter goes up only while a display sleeps and this rule is
  // chosen. With a count of 2, the first declaration makes it 1 and wakes nothing; the second
  // makes it 2, wakes the displays and resets it to 0.
  if (anyAsleep && rule_ == WakeRule::afterDeclarations && ++declarationsWhileAsleep_ >= wakeDeclarations_) {
    setAsleep(false);
  }
  return true;
}

std::optional<std::vector<OnlineDisplay>> SimulatedDisplays::onlineDisplays() {
  std::lock_guard lock(mutex_);
  if (!displayListAvailable_) return std::nullopt;
  wakeIfDue();
  return displays_;
}

std::optional<std::uint64_t> SimulatedDisplays::beginActivity(std::string_view reason) {
  std::lock_guard lock(mutex_);
  if (!activitiesAvailable_) return std::nullopt;
  activities_.push_back(Activity{nextActivity_, std::string(reason), false});
  return nextActivity_++;
}

void SimulatedDisplays::endActivity(std::uint64_t activityID) {
  std::lock_guard lock(mutex_);
  for (Activity& activity : activities_) {
    if (activity.id == activityID) activity.ended = true;
  }
}

}  // namespace quillmere
