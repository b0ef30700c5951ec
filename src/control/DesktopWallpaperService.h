#pragma once

// The desktop picture behind a window: the picture of the screen the window's midpoint lies on, a
// bounded-size image of it for the clients, and whether it lies in one of the user's folders that
// the desktop may guard, with the sentence that explains, before anyone is asked, why the host
// reads it.
//
// Threads: the main thread (every call asks the platform afresh).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/Image.h"
#include "platform/DesktopPicture.h"
#include "platform/ScreenLayout.h"
#include "protocol/MirrorWindow.h"

namespace quillmere {

class DesktopWallpaperService final {
 public:
  static constexpr std::int32_t thumbnailMaxPixelSize = 2200;

  enum class ProtectedLocation {
    iCloudDrive,
    cloudStorage,
    desktop,
    documents,
    downloads,
    photosLibrary,
    externalVolume
  };

  DesktopWallpaperService(ScreenLayout& screens, DesktopPicture& pictures);

  // The picture file of the screen of the window; nothing without a screen or a picture.
  std::optional<std::filesystem::path> desktopImageURL(const MirrorWindow& window);
  // The picture at most thumbnailMaxPixelSize pixels on its longer side; nothing when the file
  // cannot be read as a picture.
  std::optional<Image> thumbnail(const std::filesystem::path& url);
  // The guarded place the picture lies in, judged by plain prefix tests on the paths; nothing
  // when it lies in none.
  std::optional<ProtectedLocation> protectedLocation(const std::filesystem::path& url,
                                                     const std::filesystem::path& home);
  // Whether reading a picture from such a place makes the desktop ask the user first.
  bool asksBeforeReadingUserFolders() const { return pictures_.asksBeforeReadingUserFolders(); }
  static std::string explanation(ProtectedLocation location);

  // The screen whose frame holds the window's midpoint (the first such in list order), else the
  // main screen; nothing without screens.
  std::optional<Screen> screenOf(const MirrorWindow& window);

 private:
  ScreenLayout& screens_;
  DesktopPicture& pictures_;
};

}  // namespace quillmere
