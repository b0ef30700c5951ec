#pragma once

// The applications installed for this user as XDG desktop entries ("*.desktop" files under the
// "applications" folder of each XDG data folder), and which entry a window belongs to. An entry's
// id (its path below "applications" with "/" turned into "-", without ".desktop") serves as the
// application's bundle identifier. Read again whenever one of the folders has changed.
//
// Any thread.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

struct DesktopEntry {
  std::string id;
  // The name in the user's language, else the plain one.
  std::string name;
  std::optional<std::string> startupWMClass;
  std::optional<std::string> icon;
  bool noDisplay = false;
  std::filesystem::path path;

  bool operator==(const DesktopEntry&) const = default;
};

class DesktopEntryIndex {
 public:
  // Folders of desktop entries, the most important first (an id found there hides the same id
  // further down).
  explicit DesktopEntryIndex(std::vector<std::filesystem::path> folders = standardFolders());

  // $XDG_DATA_HOME/applications (else ~/.local/share/applications), then each of $XDG_DATA_DIRS
  // (else /usr/local/share:/usr/share) with "applications" appended.
  static std::vector<std::filesystem::path> standardFolders();

  // The entry of a window: the one whose StartupWMClass is the window's class or instance, else
  // the one whose id is its GTK application id, else the one whose id (or its last dotted part)
  // is its instance or class, letter case aside.
  std::optional<DesktopEntry> entryForWindow(std::string_view instanceName, std::string_view className,
                                             const std::optional<std::string>& gtkApplicationID);

  std::optional<DesktopEntry> entry(std::string_view id);

 private:
  void refreshIfChanged();
  void scan();

  std::vector<std::filesystem::path> roots_;
  std::mutex mutex_;
  // Every folder read, with its modification time then.
  std::map<std::filesystem::path, std::filesystem::file_time_type> scanned_;
  std::map<std::string, DesktopEntry, std::less<>> entries_;
  bool hasScanned_ = false;
};

// $XDG_DATA_HOME (else ~/.local/share), then each of $XDG_DATA_DIRS (else /usr/local/share and
// /usr/share); relative entries are left out.
std::vector<std::filesystem::path> xdgDataFolders();

// The name to show from a desktop entry's Name keys ("Name", "Name[de]", "Name[pt_BR]", ...) for a
// locale such as "pt_BR.UTF-8@euro": the most specific match, else the plain name.
std::string localizedEntryName(const std::map<std::string, std::string, std::less<>>& names, std::string_view locale);

}  // namespace quillmere
