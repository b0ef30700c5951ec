/*
 * Finds the screen a window sits on, asks DesktopPicture for that screen's picture file and
 * reduces the file to a bounded image. A separate step sorts the file's path into one of the
 * guarded places and supplies the sentence for it; it compares path text and does not open the
 * picture, so it can run before thumbnail() does. No results are kept between calls. The object
 * holds just references to the screen layout and the picture source, so both must outlive it.
 */
#include "control/DesktopWallpaperService.h"

#include "base/Localized.h"
#include "control/PictureThumbnail.h"
#include "platform/Geometry.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// The path with "." and ".." resolved and no trailing separator, as text.
std::string standardized(const fs::path& path) {
  // Purely lexical: symbolic links are not followed. Trailing separators go so that a folder reads
  // the same with or without one, while "/" alone is kept.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Half-open on both axes: a point on the edge between two adjoining screens belongs to the one
// that starts there, not to both.
bool contains(const Rect& rect, Point point) {
  return point.x >= minX(rect) && point.x < maxX(rect) && point.y >= minY(rect) && point.y < maxY(rect);
}

}  // namespace

DesktopWallpaperService::DesktopWallpaperService(ScreenLayout& screens, DesktopPicture& pictures)
    : screens_(screens), pictures_(pictures) {}

std::optional<Screen> DesktopWallpaperService::screenOf(const MirrorWindow& window) {
  const Rect& frame = window.frame;
  Point middle{(minX(frame) + maxX(frame)) / 2, (minY(frame) + maxY(frame)) / 2};
  std::vector<Screen> screens = screens_.screens();
  if (!screens.empty()) {
    // Screen frames have their origin at the bottom left; the window's is at the top left.
    const double primaryHeight = screens.front().frame.height;
    for (const Screen& screen : screens) {
      const Rect& f = screen.frame;
      // Flips the frame about the primary screen's height. With a primary 900 high, a screen 1080
      // high standing on top of it has maxY 1980 and gets y -1080, so it covers -1080 up to 0.
      if (contains(Rect{f.x, primaryHeight - maxY(f), f.width, f.height}, middle)) return screen;
    }
  }
  // Also the answer when the midpoint lies off every screen, as with a window dragged mostly out
  // of view.
  return screens_.mainScreen();
}

std::optional<fs::path> DesktopWallpaperService::desktopImageURL(const MirrorWindow& window) {
  auto screen = screenOf(window);
  if (!screen) return std::nullopt;
  return pictures_.desktopImagePath(*screen);
}

std::optional<Image> DesktopWallpaperService::thumbnail(const fs::path& url) {
  return pictureThumbnail(url, thumbnailMaxPixelSize);
}

std::optional<DesktopWallpaperService::ProtectedLocation> DesktopWallpaperService::protectedLocation(
    const fs::path& url, const fs::path& home) {
  const std::string picture = standardized(url);
  const std::string homePath = standardized(home);
  // The closing slash keeps longer names out: "/Desktop" does not match a file in "/Desktop2".
  auto under = [&](std::string_view folder) { return picture.starts_with(homePath + std::string(folder) + "/"); };
  // "/" and the user's name for the folder, when the user has one inside the home folder.
  auto userFolder = [&](UserFolder which) -> std::optional<std::string> {
    auto folder = pictures_.userFolder(which);
    if (!folder) return std::nullopt;
    std::string name = fs::path(standardized(*folder)).lexically_relative(homePath).string();
    // The home folder itself gives "." and a folder outside it starts with "..", so neither can
    // serve as a prefix below home.
    if (name.empty() || name == "." || name.starts_with("..")) return std::nullopt;
    return "/" + name;
  };

  if (under("/Library/Mobile Documents")) return ProtectedLocation::iCloudDrive;
  if (under("/Library/CloudStorage")) return ProtectedLocation::cloudStorage;
  if (under("/Desktop")) return ProtectedLocation::desktop;
  if (auto documents = userFolder(UserFolder::documents); documents && under(*documents)) {
    return ProtectedLocation::documents;
  }
  if (under("/Downloads")) return ProtectedLocation::downloads;
  // Lying in the pictures folder is not enough: the path must also pass through a folder ending in
  // ".photoslibrary". A loose picture there falls through to the next test.
  if (auto pictures = userFolder(UserFolder::pictures);
      pictures && under(*pictures) && picture.find(".photoslibrary/") != std::string::npos) {
    return ProtectedLocation::photosLibrary;
  }
  if (picture.starts_with("/Volumes/")) return ProtectedLocation::externalVolume;
  return std::nullopt;
}

std::string DesktopWallpaperService::explanation(ProtectedLocation location) {
  switch (location) {
    case ProtectedLocation::iCloudDrive:
    case ProtectedLocation::cloudStorage:
      return localized(
          "Your desktop picture is stored in a cloud storage folder, so Quillmere asks before it reads "
          "files there.");
    case ProtectedLocation::desktop:
      return localized(
          "Your desktop picture is stored in your Desktop folder, so Quillmere asks before it reads "
          "files in it.");
    case ProtectedLocation::documents:
      return localized(
          "Your desktop picture is stored in your Documents folder, so Quillmere asks before it reads "
          "files in it.");
    case ProtectedLocation::downloads:
      return localized(
          "Your desktop picture is stored in your Downloads folder, so Quillmere asks before it reads "
          "files in it.");
    case ProtectedLocation::photosLibrary:
      return localized("Your desktop picture is stored in your photo library, so Quillmere asks before it reads it.");
    case ProtectedLocation::externalVolume:
      return localized(
          "Your desktop picture is stored on an external or network drive, so Quillmere asks before it "
          "reads files on it.");
  }
  return {};
}

}  // namespace quillmere
