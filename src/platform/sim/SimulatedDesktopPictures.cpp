/*
 * Answers desktop-picture and folder queries from tables that the setters fill, with one mutex
 * guarding the tables and the log of queried screens.
 */
#include "platform/sim/SimulatedDesktopPictures.h"

#include <algorithm>

namespace quillmere {

void SimulatedDesktopPictures::setPicture(const Rect& screenFrame, std::optional<std::filesystem::path> picture) {
  std::lock_guard lock(mutex_);
  // Removing the old entry first keeps at most one picture per frame, so a second call replaces
  // the first and a call without a picture just removes.
  std::erase_if(pictures_, [&](const auto& item) { return item.first == screenFrame; });
  if (picture) pictures_.emplace_back(screenFrame, std::move(*picture));
}

void SimulatedDesktopPictures::setUserFolder(UserFolder folder, std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  if (path) {
    folders_[folder] = std::move(*path);
  } else {
    folders_.erase(folder);
  }
}

std::vector<Screen> SimulatedDesktopPictures::screensAsked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

std::optional<std::filesystem::path> SimulatedDesktopPictures::desktopImagePath(const Screen& screen) {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so a screen without a picture still shows up in screensAsked().
  asked_.push_back(screen);
  auto found = std::find_if(pictures_.begin(), pictures_.end(),
                            [&](const auto& item) { return item.first == screen.frame; });
  if (found == pictures_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::filesystem::path> SimulatedDesktopPictures::userFolder(UserFolder folder) {
  std::lock_guard lock(mutex_);
  auto found = folders_.find(folder);
  if (found == folders_.end()) return std::nullopt;
  return found->second;
}

}  // namespace quillmere
