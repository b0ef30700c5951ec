#pragma once

// The installed applications of an XDG desktop: the desktop entries ("*.desktop" files, subfolders
// included) under the "applications" folder of each data folder, $XDG_DATA_HOME's first. An
// entry's desktop-file id (its path below "applications" with "/" turned into "-", without
// ".desktop") is the application's identifier; its name is the Name for the user's language, else
// Name, else the file's stem. An entry that asks not to be shown (NoDisplay), is deleted (Hidden)
// or is not an application counts as background-only: it stays listed, so that it still hides
// entries of the same id further down. Applications start through GIO's desktop-app launching,
// which runs the entry's Exec line as an argument vector, never through a shell; a
// D-Bus-activatable entry (DBusActivatable) is activated on the session bus under its file's
// name instead, which starts no process of ours.

#include <filesystem>
#include <vector>

#include "platform/InstalledApplications.h"

namespace quillmere {

class DesktopEntryApplications final : public InstalledApplications {
 public:
  // Folders of desktop entries, the most important first; by default the standard ones.
  explicit DesktopEntryApplications(std::vector<std::filesystem::path> folders = standardFolders());

  // $XDG_DATA_HOME/applications (else ~/.local/share/applications), then each of $XDG_DATA_DIRS
  // (else /usr/local/share:/usr/share) with "applications" appended.
  static std::vector<std::filesystem::path> standardFolders();

  std::vector<InstalledApplication> scanApplications() override;
  Result<std::optional<std::int32_t>, std::string> openApplication(const std::filesystem::path& location) override;

 private:
  std::vector<std::filesystem::path> folders_;
};

}  // namespace quillmere
