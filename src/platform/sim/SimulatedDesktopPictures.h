#pragma once

// Simulated desktop pictures: one picture file per screen (told apart by their frames) and the
// user's Documents and Pictures folders, as a test sets them. It keeps the screens it was asked
// about. Any thread may use it.

#include <atomic>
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
  // Whether this desktop asks before programs read the user's folders; as Linux, it does not
  // unless the test says so.
  void setAsksBeforeReadingUserFolders(bool asks) { asks_ = asks; }
  std::vector<Screen> screensAsked() const;

  std::optional<std::filesystem::path> desktopImagePath(const Screen& screen) override;
  std::optional<std::filesystem::path> userFolder(UserFolder folder) override;
  bool asksBeforeReadingUserFolders() const override { return asks_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Rect, std::filesystem::path>> pictures_;
  std::map<UserFolder, std::filesystem::path> folders_;
  std::vector<Screen> asked_;
  std::atomic<bool> asks_ = false;
};

}  // namespace quillmere
