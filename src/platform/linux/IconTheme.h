#pragma once

// The desktop's icon theme, its icons looked up as freedesktop icon themes expect: the user's
// theme, then the themes it inherits, then "hicolor", each in every base folder
// (~/.icons, then "icons" in $XDG_DATA_HOME and each of $XDG_DATA_DIRS), a folder of the exact
// size first and else the nearest one; then the bare picture folders (the base folders and
// /usr/share/pixmaps). An icon is a PNG, SVG or XPM file. ThemeIcons draws what the lookup found.
//
// Threads: any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Image.h"
#include "platform/IconRenderer.h"

namespace quillmere {

class IconTheme {
 public:
  static constexpr std::string_view kFallbackTheme = "hicolor";

  IconTheme(std::string themeName = currentThemeName(),
            std::vector<std::filesystem::path> baseFolders = standardBaseFolders());

  // The theme the desktop's interface settings name; "hicolor" where they name none.
  static std::string currentThemeName();
  static std::vector<std::filesystem::path> standardBaseFolders();

  // The file for an icon as a desktop entry's Icon key gives it (a name in the theme, or an
  // absolute file path) at about `size` pixels; nothing when there is none. A name holding a "/"
  // that is no absolute path names nothing.
  std::optional<std::filesystem::path> lookup(std::string_view icon, std::int32_t size);

 private:
  struct Folder {
    std::string path;
    std::int32_t size = 0;
    std::int32_t minimumSize = 0;
    std::int32_t maximumSize = 0;
    std::int32_t threshold = 2;
    std::int32_t scale = 1;
    enum class Type { fixed, scalable, threshold } type = Type::threshold;
  };
  struct Theme {
    std::vector<Folder> folders;
    std::vector<std::string> parents;
  };

  // The theme by name, read once; nothing when no base folder has it.
  const Theme* theme(const std::string& name);
  std::optional<std::filesystem::path> lookupInTheme(const Theme& theme, const std::string& themeName,
                                                     std::string_view icon, std::int32_t size) const;
  static bool matchesSize(const Folder& folder, std::int32_t size);
  static std::int32_t sizeDistance(const Folder& folder, std::int32_t size);

  std::string themeName_;
  std::vector<std::filesystem::path> baseFolders_;
  std::mutex mutex_;
  std::map<std::string, std::optional<Theme>, std::less<>> themes_;
};

// Theme icons as pictures: the lookup, then the renderer.
class ThemeIcons {
 public:
  ThemeIcons(std::shared_ptr<IconRenderer> renderer, std::shared_ptr<IconTheme> theme = std::make_shared<IconTheme>())
      : renderer_(std::move(renderer)), theme_(std::move(theme)) {}

  // The icon drawn `side` pixels square; nothing when there is no such icon or it cannot be drawn.
  std::optional<Image> icon(std::string_view icon, std::int32_t side) {
    auto file = theme_->lookup(icon, side);
    if (!file || !renderer_) return std::nullopt;
    return renderer_->render(*file, side);
  }

 private:
  std::shared_ptr<IconRenderer> renderer_;
  std::shared_ptr<IconTheme> theme_;
};

}  // namespace quillmere
