/*
 * Keeps three scripted facts about a computer behind one mutex, so that a test can rewrite them
 * while other threads read. Each call locks for itself, so two reads in a row may straddle a
 * change.
 */
#include "platform/sim/SimulatedHostInfoSource.h"

namespace quillmere {

SimulatedHostInfoSource::SimulatedHostInfoSource(std::optional<std::string> localizedName, std::string hostName,
                                                 std::optional<std::string> hardwareModel)
    : localizedName_(std::move(localizedName)),
      hostName_(std::move(hostName)),
      hardwareModel_(std::move(hardwareModel)) {}

void SimulatedHostInfoSource::setLocalizedName(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  localizedName_ = std::move(name);
}

void SimulatedHostInfoSource::setHostName(std::string name) {
  std::lock_guard lock(mutex_);
  hostName_ = std::move(name);
}

void SimulatedHostInfoSource::setHardwareModel(std::optional<std::string> model) {
  std::lock_guard lock(mutex_);
  hardwareModel_ = std::move(model);
}

// The return value is copied while the lock is held, so the caller keeps a whole string even when
// a setter runs right after.
std::optional<std::string> SimulatedHostInfoSource::localizedName() const {
  std::lock_guard lock(mutex_);
  return localizedName_;
}

std::string SimulatedHostInfoSource::hostName() const {
  std::lock_guard lock(mutex_);
  return hostName_;
}

std::optional<std::string> SimulatedHostInfoSource::hardwareModel() const {
  std::lock_guard lock(mutex_);
  return hardwareModel_;
}

}  // namespace quillmere
