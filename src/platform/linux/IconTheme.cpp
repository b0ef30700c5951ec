/*
 * Finds the picture file for an icon name and size by reading index.theme files and probing the
 * disk. lookup drives everything: it walks the theme and its ancestors, gets each parsed theme
 * from theme(), and lets lookupInTheme choose a file with the help of matchesSize and
 * sizeDistance. If no theme has the icon, it tries files lying directly in the base folders.
 * Parsed themes stay in themes_ for the life of the object, guarded by mutex_, so later changes to
 * an index.theme are not noticed.
 */
#include "platform/linux/IconTheme.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#include "base/Utf8.h"
#include "platform/linux/DesktopEntryIndex.h"
#include "platform/linux/DesktopSettings.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// The order is the preference: within one folder a PNG wins over an SVG, and an SVG over an XPM.
constexpr std::string_view kIconExtensions[] = {".png", ".svg", ".xpm"};

// The error_code overload keeps a missing or inaccessible path from throwing; it simply counts as
// no file.
bool isFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

using IniGroups = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// The groups of an index.theme file, their keys and values as they stand.
std::optional<IniGroups> readIniFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  IniGroups groups;
  std::string group;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // For "[48x48/apps]" the bracket is found at 12, so 11 characters from position 1 give
      // "48x48/apps". Without a closing bracket the rest of the line is the name.
      group = line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1);
      continue;
    }
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // emplace keeps the first value when a key is repeated within a group. Keys ahead of the first
    // header land in a group with an empty name.
    groups[group].emplace(trimWhitespaceAndNewlines(line.substr(0, equals)),
                          trimWhitespaceAndNewlines(line.substr(equals + 1)));
  }
  return groups;
}

// Trims each item and drops empty ones, so "a, ,b," gives "a" and "b".
std::vector<std::string> commaList(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = std::min(text.find(',', start), text.size());
    std::string item = trimWhitespaceAndNewlines(text.substr(start, end - start));
    if (!item.empty()) items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

// The whole text must be a number from 0 to 100000. "48px", an empty value and "-1" all give
// nothing, and the caller then uses its default or skips the folder.
std::optional<std::int32_t> wholeNumber(const std::map<std::string, std::string, std::less<>>& keys,
                                        std::string_view key) {
  auto found = keys.find(key);
  if (found == keys.end()) return std::nullopt;
  char* end = nullptr;
  long value = std::strtol(found->second.c_str(), &end, 10);
  if (end == found->second.c_str() || *end != '\0' || value < 0 || value > 100000) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string environmentText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

IconTheme::IconTheme(std::string themeName, std::vector<fs::path> baseFolders)
    : themeName_(std::move(themeName)), baseFolders_(std::move(baseFolders)) {}

std::string IconTheme::currentThemeName() {
  auto name = desktopSettingText("org.gnome.desktop.interface", "icon-theme");
  return name && !name->empty() ? *name : std::string(kFallbackTheme);
}

// The order is the search order: a file in the user's own folder is found before one of the same
// name in a system folder.
std::vector<fs::path> IconTheme::standardBaseFolders() {
  std::vector<fs::path> folders;
  if (std::string home = environmentText("HOME"); !home.empty()) folders.push_back(fs::path(home) / ".icons");
  for (const fs::path& data : xdgDataFolders()) folders.push_back(data / "icons");
  folders.push_back("/usr/share/pixmaps");
  return folders;
}

// Call with mutex_ held. The returned pointer stays valid after later calls, because map nodes do
// not move and no entry is erased.
const IconTheme::Theme* IconTheme::theme(const std::string& name) {
  auto found = themes_.find(name);
  if (found == themes_.end()) {
    std::optional<Theme> read;
    // The first base folder with a readable index.theme defines the theme. Its icons may still lie
    // under other base folders, which lookupInTheme searches too.
    for (const fs::path& base : baseFolders_) {
      auto groups = readIniFile(base / name / "index.theme");
      if (!groups) continue;
      Theme theme;
      // A file without this group gets an empty one here, and so a theme with neither folders nor
      // parents.
      const auto& main = (*groups)["Icon Theme"];
      std::vector<std::string> folderNames;
      for (std::string_view key : {"Directories", "ScaledDirectories"}) {
        if (auto list = main.find(key); list != main.end()) {
          for (auto& folderName : commaList(list->second)) folderNames.push_back(std::move(folderName));
        }
      }
      if (auto inherits = main.find("Inherits"); inherits != main.end()) theme.parents = commaList(inherits->second);
      std::set<std::string> seen;
      for (const std::string& folderName : folderNames) {
        auto keys = groups->find(folderName);
        // Skips a listed folder that has no group of its own, and one listed twice, for instance
        // under both keys.
        if (keys == groups->end() || !seen.insert(folderName).second) continue;
        auto size = wholeNumber(keys->second, "Size");
        if (!size) continue;
        Folder folder;
        folder.path = folderName;
        folder.size = *size;
        // Without limits of its own a folder covers just its nominal size, so a scalable one then
        // matches only that.
        folder.minimumSize = wholeNumber(keys->second, "MinSize").value_or(*size);
        folder.maximumSize = wholeNumber(keys->second, "MaxSize").value_or(*size);
        folder.threshold = wholeNumber(keys->second, "Threshold").value_or(2);
        folder.scale = std::max(1, wholeNumber(keys->second, "Scale").value_or(1));
        // Any other Type, or none, leaves the threshold type that Folder starts with.
        if (auto type = keys->second.find("Type"); type != keys->second.end()) {
          if (type->second == "Fixed") folder.type = Folder::Type::fixed;
          if (type->second == "Scalable") folder.type = Folder::Type::scalable;
        }
        theme.folders.push_back(std::move(folder));
      }
      read = std::move(theme);
      break;
    }
    // A theme that was not found is stored as well, as an empty optional, so the base folders are
    // not searched for it again.
    found = themes_.emplace(name, std::move(read)).first;
  }
  return found->second ? &*found->second : nullptr;
}

bool IconTheme::matchesSize(const Folder& folder, std::int32_t size) {
  // Folders drawn for scaled displays are no exact match; they can only win as the closest one
  // through sizeDistance.
  if (folder.scale != 1) return false;
  switch (folder.type) {
    case Folder::Type::fixed:
      return folder.size == size;
    case Folder::Type::scalable:
      return folder.minimumSize <= size && size <= folder.maximumSize;
    case Folder::Type::threshold:
      // With size 48 and threshold 2, requests from 46 to 50 match.
      return folder.size - folder.threshold <= size && size <= folder.size + folder.threshold;
  }
  return false;
}

// Measures in real pixels, the nominal size times the scale: a fixed folder of 24 at scale 2
// counts as 48 and is 16 away from a request for 64.
std::int32_t IconTheme::sizeDistance(const Folder& folder, std::int32_t size) {
  const std::int32_t scale = folder.scale;
  switch (folder.type) {
    case Folder::Type::fixed:
      return std::abs(folder.size * scale - size);
    case Folder::Type::scalable:
      if (size < folder.minimumSize * scale) return folder.minimumSize * scale - size;
      if (size > folder.maximumSize * scale) return size - folder.maximumSize * scale;
      return 0;
    case Folder::Type::threshold:
      if (size < (folder.size - folder.threshold) * scale) return folder.minimumSize * scale - size;
      if (size > (folder.size + folder.threshold) * scale) return size - folder.maximumSize * scale;
      return 0;
  }
  return INT_MAX;
}

std::optional<fs::path> IconTheme::lookupInTheme(const Theme& theme, const std::string& themeName,
                                                 std::string_view icon, std::int32_t size) const {
  std::optional<fs::path> closest;
  std::int32_t closestDistance = INT_MAX;
  for (const Folder& folder : theme.folders) {
    const bool matches = matchesSize(folder, size);
    const std::int32_t distance = matches ? 0 : sizeDistance(folder, size);
    // Only a strictly smaller distance replaces the closest file, so on a tie the folder listed
    // first in the theme wins. Folders that cannot improve on it cost no disk access.
    if (!matches && distance >= closestDistance) continue;
    for (const fs::path& base : baseFolders_) {
      for (std::string_view extension : kIconExtensions) {
        fs::path file = base / themeName / folder.path / (std::string(icon) + std::string(extension));
        if (!isFile(file)) continue;
        // An exact match ends the search, even when a near one was found earlier.
        if (matches) return file;
        closest = file;
        closestDistance = distance;
        break;
      }
      if (closest && closestDistance == distance) break;
    }
  }
  return closest;
}

std::optional<fs::path> IconTheme::lookup(std::string_view icon, std::int32_t size) {
  if (icon.empty()) return std::nullopt;
  // An absolute path is taken as it stands: neither the size nor the theme plays a part.
  if (icon.front() == '/') {
    fs::path file(icon);
    return isFile(file) ? std::optional(file) : std::nullopt;
  }
  if (icon.find('/') != std::string_view::npos) return std::nullopt;
  // Entries sometimes name the file rather than the icon.
  std::string name(icon);
  for (std::string_view extension : kIconExtensions) {
    // "firefox.png" becomes "firefox", so the theme may answer with an SVG. A name that is nothing
    // but an extension is left whole.
    if (name.size() > extension.size() && name.ends_with(extension)) name.resize(name.size() - extension.size());
  }
  // Tested after the extension is gone, so that "...png", which has become "..", is turned away
  // too.
  if (name == "." || name == "..") return std::nullopt;

  std::lock_guard lock(mutex_);
  std::vector<std::string> order{themeName_};
  std::set<std::string> visited;
  for (std::size_t next = 0; next < order.size(); ++next) {
    const std::string themeName = order[next];
    // Themes may inherit each other in a circle or share a parent; each name is searched once,
    // which also ends the loop.
    if (!visited.insert(themeName).second) continue;
    const Theme* found = theme(themeName);
    if (!found) continue;
    if (auto file = lookupInTheme(*found, themeName, name, size)) return file;
    // Parents in the order given, each before the themes after it (depth first, as themes expect).
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(next) + 1, found->parents.begin(), found->parents.end());
  }
  // Covers a chain that never names the fallback theme; if it was visited above, searching it
  // again would find nothing new.
  if (!visited.contains(std::string(kFallbackTheme))) {
    if (const Theme* fallback = theme(std::string(kFallbackTheme))) {
      if (auto file = lookupInTheme(*fallback, std::string(kFallbackTheme), name, size)) return file;
    }
  }
  // Files here carry no size information, so the first one with the name is taken whatever the
  // request.
  for (const fs::path& base : baseFolders_) {
    for (std::string_view extension : kIconExtensions) {
      fs::path file = base / (name + std::string(extension));
      if (isFile(file)) return file;
    }
  }
  return std::nullopt;
}

}  // namespace quillmere
