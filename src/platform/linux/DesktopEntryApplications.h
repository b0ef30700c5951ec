#pragma once

// The installed applications of an XDG desktop: the desktop entries ("*.desktop" files, subfolders
// included) under the "applications" folder of each data folder, $XDG_DATA_HOME's first. An
// entry's desktop-file id (its path below "applications" with "/" turned into "-", without
// ".desktop") is the application's identifier; its name is the Name for the user's language, else
// Name, else the file's stem. An entry that asks not to be shown (NoDisplay), is deleted (Hidden),
// is not an application, belongs to other desktops than the current ones (OnlyShowIn, NotShowIn
// against $XDG_CURRENT_DESKTOP) or whose program is missing (TryExec) counts as background-only:
// it is not offered, but stays listed, so that it still hides entries of the same id further
// down. Icons are the entries' Icon, looked up in the desktop's icon theme. Applications start through GIO's
// desktop-app launching, which runs the entry's Exec line as an argument vector, never through a shell; a
// D-Bus-activatable entry (DBusActivatable) is activated on the session bus under its file's
// name instead, which starts no process of ours. A program that is spawned gets a startup id of its
// own in DESKTOP_STARTUP_ID (unique to the launch, with the display server's time of it after
// "_TIME", as startup notification has it), which toolkits put on the windows they open for it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/InstalledApplications.h"
#include "platform/linux/IconTheme.h"

namespace quillmere {

class DesktopEntryApplications final : public InstalledApplications {
 public:
  // The display server's time now; nothing when it cannot be had.
  using ServerTime = std::function<std::optional<std::uint32_t>()>;

  // Folders of desktop entries, the most important first; the desktops this session is (as
  // $XDG_CURRENT_DESKTOP names them, "GNOME" say); where icons come from (none: no icons); the
  // time that startup ids carry (none: they carry none).
  explicit DesktopEntryApplications(std::vector<std::filesystem::path> folders = standardFolders(),
                                    std::vector<std::string> currentDesktops = currentDesktopNames(),
                                    std::shared_ptr<ThemeIcons> icons = nullptr, ServerTime serverTime = nullptr);

  // $XDG_DATA_HOME/applications (else ~/.local/share/applications), then each of $XDG_DATA_DIRS
  // (else /usr/local/share:/usr/share) with "applications" appended.
  static std::vector<std::filesystem::path> standardFolders();
  // The names in $XDG_CURRENT_DESKTOP, which separates them with ":".
  static std::vector<std::string> currentDesktopNames();

  std::vector<InstalledApplication> scanApplications() override;
  Result<LaunchedApplication, std::string> openApplication(const std::filesystem::path& location) override;
  bool isStillInstalled(const std::filesystem::path& location) override;
  std::optional<Image> applicationIcon(const InstalledApplication& application, std::int32_t side) override;

 private:
  std::vector<std::filesystem::path> folders_;
  std::vector<std::string> currentDesktops_;
  std::shared_ptr<ThemeIcons> icons_;
  ServerTime serverTime_;
};

}  // namespace quillmere
