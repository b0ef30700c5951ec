#pragma once

// Simulated desktop pictures: one picture file per screen (told apart by their frames) and the
// user's Documents and Pictures folders, as a test sets them. It keeps the screens it was asked
// about. Any thread may use it.

#include <map>
#include <mutex>
#include <vector>

#include "platform/DesktopPicture.h"

namespace quillmere {

class SimulatedDesktopPictures final : public DesktopPicture {
 public:
  // The screen with that frame shows `picture`; nothing removes it.
  void setPicture(const Rect& screenFrame, std::optional<std::filesystem::path> picture);
  void setUserFolder(UserFolder folder, std::optional<std::filesystem::path> path);
  std::vector<Screen> screensAsked() const;

  std::optional<std::filesystem::path> desktopImagePath(const Screen& screen) override;
  std::optional<std::filesystem::path> userFolder(UserFolder folder) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Rect, std::filesystem::path>> pictures_;
  std::map<UserFolder, std::filesystem::path> folders_;
  std::vector<Screen> asked_;
};

}  // namespace quillmere
