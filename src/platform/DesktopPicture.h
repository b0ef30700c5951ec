#pragma once

// The picture on the desktop, and the user's own folders that such a picture may lie in.
//
// Threads: any thread.

#include <filesystem>
#include <optional>

#include "platform/ScreenLayout.h"

namespace quillmere {

enum class UserFolder { documents, pictures };

class DesktopPicture {
 public:
  virtual ~DesktopPicture() = default;

  // The picture file shown on the desktop of that screen; nothing when none is set or it is not
  // a file on this computer.
  virtual std::optional<std::filesystem::path> desktopImagePath(const Screen& screen) = 0;

  // The user's folder of that kind, under the name the user gave it; nothing when the user has
  // none.
  virtual std::optional<std::filesystem::path> userFolder(UserFolder folder) = 0;

  // Whether the desktop asks the user before a program reads files in the user's own folders
  // (Desktop, Documents, Downloads, cloud folders, other drives); where it does, the host explains
  // first why it wants the picture.
  virtual bool asksBeforeReadingUserFolders() const = 0;
};

}  // namespace quillmere
