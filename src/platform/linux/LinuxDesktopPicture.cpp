/*
 * Answers two questions from the user's desktop configuration: which local file is the background
 * picture, and where the Documents or Pictures folder lies. The picture is looked up in the
 * desktop settings on each call. A folder is found by reading user-dirs.dirs afresh under the
 * config folder fixed at construction. An empty result stands for a setting that is missing or
 * names nothing usable.
 */
#include "platform/linux/LinuxDesktopPicture.h"

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/linux/DesktopSettings.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBackgroundSchema = "org.gnome.desktop.background";
constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The quoted value of a user-dirs.dirs line, its escapes undone.
std::string unquoted(std::string_view value) {
  std::string out;
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return out;
  value = value.substr(1, value.size() - 2);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

}  // namespace

LinuxDesktopPicture::LinuxDesktopPicture() {
  home_ = environmentValue("HOME");
  fs::path config = environmentValue("XDG_CONFIG_HOME");
  // A relative or unset XDG_CONFIG_HOME gives way to .config under the home folder.
  configHome_ = config.is_absolute() ? config : home_ / ".config";
}

LinuxDesktopPicture::LinuxDesktopPicture(fs::path home, fs::path configHome)
    : home_(std::move(home)), configHome_(std::move(configHome)) {}

std::optional<fs::path> LinuxDesktopPicture::desktopImagePath(const Screen&) {
  auto background = [](const char* key) { return desktopSettingText(kBackgroundSchema, key); };
  // Without the picture key the schema is not there, or not one that shows a picture.
  auto plainURI = background("picture-uri");
  if (!plainURI) return std::nullopt;
  // A missing picture-options value does not equal "none", so the lookup goes on.
  if (background("picture-options") == "none") return std::nullopt;
  std::string uri;
  if (desktopSettingText(kInterfaceSchema, "color-scheme") == "prefer-dark")
    uri = background("picture-uri-dark").value_or("");
  // The light picture also serves a dark desktop whose dark variant is missing or empty.
  if (uri.empty()) uri = *plainURI;
  if (uri.empty()) return std::nullopt;
  // Gives null for anything but a file URI and undoes percent escapes, so "a%20b.png" becomes "a
  // b.png". The caller frees the string.
  gchar* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  if (!file) return std::nullopt;
  fs::path path = file;
  g_free(file);
  return path;
}

std::optional<fs::path> LinuxDesktopPicture::userFolder(UserFolder folder) {
  const std::string key = folder == UserFolder::documents ? "XDG_DOCUMENTS_DIR" : "XDG_PICTURES_DIR";
  std::ifstream in(configHome_ / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    // The "=" keeps a longer key with the same start from matching.
    if (!line.starts_with(key + "=")) continue;
    std::string value = unquoted(line.substr(key.size() + 1));
    fs::path path;
    if (value.starts_with("$HOME/")) {
      // The prefix is six characters long, so "$HOME/Documents" leaves "Documents".
      path = home_ / value.substr(6);
    } else if (value == "$HOME") {
      path = home_;
    } else if (fs::path(value).is_absolute()) {
      path = value;
    } else {
      return std::nullopt;
    }
    // A folder set to the home folder itself means the user has none.
    if ((path / "").lexically_normal() == (home_ / "").lexically_normal()) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

}  // namespace quillmere
