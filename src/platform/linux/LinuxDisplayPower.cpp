#include "platform/linux/LinuxDisplayPower.h"

#include <utility>

namespace quillmere {

LinuxDisplayPower::LinuxDisplayPower(std::shared_ptr<LoginManagerSession> loginManager)
    : loginManager_(std::move(loginManager)) {}

std::optional<std::uint32_t> LinuxDisplayPower::holdDisplayAwake(std::string_view) { return std::nullopt; }

void LinuxDisplayPower::releaseDisplayAwake(std::uint32_t) {}

bool LinuxDisplayPower::declareUserActivity(std::string_view) { return false; }

std::optional<std::vector<OnlineDisplay>> LinuxDisplayPower::onlineDisplays() { return std::nullopt; }

std::optional<std::uint64_t> LinuxDisplayPower::beginActivity(std::string_view reason) {
  return loginManager_->beginSleepInhibitor(reason);
}

void LinuxDisplayPower::endActivity(std::uint64_t activityID) { loginManager_->endSleepInhibitor(activityID); }

}  // namespace quillmere
