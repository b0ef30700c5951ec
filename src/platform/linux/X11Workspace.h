#pragma once

// The running applications of an X11 desktop, seen through their windows. An application is the
// process that owns client windows (X11Desktop tells which); its name and identity come from the desktop
// entry that matches one of its windows (the entry's id serves as the bundle identifier). It is a
// regular application when one of its windows is an ordinary window or dialog shown in the task
// bar, an accessory one when it only has other windows (docks, panels, notifications), and one
// without user interface when the process runs without any window. It is hidden while all its
// windows are minimised. Its icon is the _NET_WM_ICON of its frontmost window that has one, else
// the theme icon its desktop entry names.
//
// The name and identity found for a process are kept while the classes its windows show stay the
// same, so that asking again costs no desktop-entry search.
//
// Threads: any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Workspace.h"
#include "platform/linux/DesktopEntryIndex.h"
#include "platform/linux/IconTheme.h"
#include "platform/linux/X11Desktop.h"

namespace quillmere {

class X11Workspace final : public Workspace {
 public:
  // Without theme icons an application shows only the icons its windows carry.
  X11Workspace(std::shared_ptr<X11Desktop> desktop, std::shared_ptr<DesktopEntryIndex> entries,
               std::shared_ptr<ThemeIcons> themeIcons = nullptr);

  std::optional<RunningApplication> runningApplication(std::int32_t processID) override;
  std::optional<RunningApplication> frontmostApplication() override;
  bool activate(std::int32_t processID, std::uint32_t options) override;
  std::optional<Image> applicationIcon(std::int32_t processID) override;

 private:
  struct WindowIdentity {
    std::string instanceName;
    std::string className;
    std::optional<std::string> gtkApplicationID;
    bool operator==(const WindowIdentity&) const = default;
  };
  struct ApplicationName {
    std::vector<WindowIdentity> identities;
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;
  };
  static constexpr std::size_t kNamedProcessLimit = 1024;

  std::shared_ptr<X11Desktop> desktop_;
  std::shared_ptr<DesktopEntryIndex> entries_;
  std::shared_ptr<ThemeIcons> themeIcons_;
  std::mutex namesLock_;
  std::map<std::int32_t, ApplicationName> names_;
};

// The process's client windows, front to back.
std::vector<xcb_window_t> x11WindowsOfProcess(X11Desktop& desktop, std::int32_t processID);
bool processExists(std::int32_t processID);

}  // namespace quillmere
