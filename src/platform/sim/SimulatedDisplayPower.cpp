/*
 * Serves the display and power interface from plain in-memory state. The setters change what later
 * calls return, while holds, activities and declarations are appended to ledgers whose entries are
 * marked as released or ended but not erased. Because of that, an id is simply the entry's
 * position plus one, and lookups index the vector directly. One mutex guards the state, and
 * readers get copies, so a snapshot stays as it was when the host goes on.
 */
#include "platform/sim/SimulatedDisplayPower.h"

#include <utility>

namespace quillmere {

SimulatedDisplayPower::SimulatedDisplayPower() : displays_{OnlineDisplay{1, Rect{0, 0, 1512, 982}, false}} {}

void SimulatedDisplayPower::setDisplays(std::vector<OnlineDisplay> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void SimulatedDisplayPower::setAllAsleep(bool asleep) {
  std::lock_guard lock(mutex_);
  // Changes just the displays listed now; a later setDisplays() brings its own sleep flags.
  for (auto& display : displays_) display.isAsleep = asleep;
}

void SimulatedDisplayPower::setDisplayListAvailable(bool available) {
  std::lock_guard lock(mutex_);
  displayListAvailable_ = available;
}

void SimulatedDisplayPower::setActivitiesAvailable(bool available) {
  std::lock_guard lock(mutex_);
  activitiesAvailable_ = available;
}

std::vector<SimulatedDisplayPower::Activity> SimulatedDisplayPower::activities() const {
  std::lock_guard lock(mutex_);
  return activities_;
}

std::vector<SimulatedDisplayPower::Activity> SimulatedDisplayPower::activeActivities() const {
  std::lock_guard lock(mutex_);
  std::vector<Activity> active;
  for (const auto& activity : activities_) {
    if (!activity.ended) active.push_back(activity);
  }
  return active;
}

std::vector<SimulatedDisplayPower::Hold> SimulatedDisplayPower::holds() const {
  std::lock_guard lock(mutex_);
  return holds_;
}

std::vector<std::string> SimulatedDisplayPower::userActivityDeclarations() const {
  std::lock_guard lock(mutex_);
  return declarations_;
}

std::optional<std::uint32_t> SimulatedDisplayPower::holdDisplayAwake(std::string_view name) {
  std::lock_guard lock(mutex_);
  // The first hold gets id 1, the third id 3. Erasing an entry would break this numbering and the
  // lookup in releaseDisplayAwake().
  auto id = static_cast<std::uint32_t>(holds_.size() + 1);
  holds_.push_back(Hold{id, std::string(name), false});
  return id;
}

void SimulatedDisplayPower::releaseDisplayAwake(std::uint32_t holdID) {
  std::lock_guard lock(mutex_);
  // An id of 0 or one past the end is ignored, which keeps the index in range.
  if (holdID >= 1 && holdID <= holds_.size()) holds_[holdID - 1].released = true;
}

bool SimulatedDisplayPower::declareUserActivity(std::string_view name) {
  std::lock_guard lock(mutex_);
  declarations_.emplace_back(name);
  return true;
}

std::optional<std::vector<OnlineDisplay>> SimulatedDisplayPower::onlineDisplays() {
  std::lock_guard lock(mutex_);
  if (!displayListAvailable_) return std::nullopt;
  return displays_;
}

std::optional<std::uint64_t> SimulatedDisplayPower::beginActivity(std::string_view reason) {
  std::lock_guard lock(mutex_);
  // A refused request leaves no entry and uses up no id.
  if (!activitiesAvailable_) return std::nullopt;
  std::uint64_t id = activities_.size() + 1;
  activities_.push_back(Activity{id, std::string(reason), false});
  return id;
}

void SimulatedDisplayPower::endActivity(std::uint64_t activityID) {
  std::lock_guard lock(mutex_);
  if (activityID >= 1 && activityID <= activities_.size()) activities_[activityID - 1].ended = true;
}

}  // namespace quillmere
