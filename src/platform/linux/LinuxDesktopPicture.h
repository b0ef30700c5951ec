#pragma once

// The desktop picture of a Linux desktop: the background picture setting of the desktop's
// GSettings schema (its dark variant while the desktop prefers a dark style), when that schema is
// installed and shows a picture that is a local file; one picture for every screen. The user's
// Documents and Pictures folders come from the XDG user folders (user-dirs.dirs).

#include <filesystem>

#include "platform/DesktopPicture.h"

namespace quillmere {

class LinuxDesktopPicture final : public DesktopPicture {
 public:
  // The user's folders are read from $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config) against $HOME.
  LinuxDesktopPicture();
  LinuxDesktopPicture(std::filesystem::path home, std::filesystem::path configHome);

  std::optional<std::filesystem::path> desktopImagePath(const Screen& screen) override;
  std::optional<std::filesystem::path> userFolder(UserFolder folder) override;
  // A program of the user reads the user's files without anyone being asked.
  bool asksBeforeReadingUserFolders() const override { return false; }

 private:
  std::filesystem::path home_;
  std::filesystem::path configHome_;
};

}  // namespace quillmere
