#pragma once

// The settings window without its widgets: what each control shows and whether it can be used,
// read afresh from the settings, the coordinator and the login item. The window writes every
// change straight to the settings; the coordinator follows them from there.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppLocale.h"
#include "app/LaunchAtLogin.h"
#include "app/NamedColor.h"
#include "host/HostCoordinator.h"
#include "platform/SettingsStore.h"

namespace quillmere {

// The No-Client Timeout picker's values, in its order; 0 is never.
inline constexpr std::array<std::int64_t, 6> kIdleTimeoutOptions{1, 5, 10, 15, 30, 0};

// "Never" below one minute, else "1 Minute", "5 Minutes", ...
std::string idleTimeoutLabel(std::int64_t minutes);

// The paired devices that a handoff would notify: not revoked and with a push registration, in
// stored order.
std::vector<PairedDevice> handoffRecipientDevices(const std::vector<PairedDevice>& pairedDevices,
                                                  const std::set<std::string>& registeredPairIDs);
// The explanation under the shortcut, with the recipients' names sorted by plain comparison and
// written as the locale's "and" list.
std::string handoffRecipientsText(const std::vector<PairedDevice>& recipients, const AppLocale& locale);

// The menu-bar item and the window-list entry are never both off: each toggle is locked while it
// is the only one on.
struct MenuBarAndDockEnablement {
  bool menuBarToggleEnabled = true;
  bool dockToggleEnabled = true;

  bool operator==(const MenuBarAndDockEnablement&) const = default;
};
MenuBarAndDockEnablement menuBarAndDockEnablement(bool showInMenuBar, bool showInDock);

struct PermissionRowState {
  std::string title;
  std::string value;  // "Allowed", or what is needed
  NamedColor color = NamedColor::orange;

  bool operator==(const PermissionRowState&) const = default;
};
PermissionRowState screenRecordingPermissionRow(bool granted);
// `inputGranted`: input works although the grant is missing (no accessibility bus).
PermissionRowState accessibilityPermissionRow(bool granted, bool inputGranted = false);

// The privacy panes the permission buttons name.
inline constexpr std::string_view kScreenCapturePrivacyPane = "Privacy_ScreenCapture";
inline constexpr std::string_view kAccessibilityPrivacyPane = "Privacy_Accessibility";

// What the permission buttons show on this system, which has no privacy panes: how the
// permission comes about, for the permission as it stands (`granted`) on the desktop in use
// (`desktop`, as $XDG_CURRENT_DESKTOP names it). Nothing for a pane name it does not know.
struct PrivacyExplanation {
  std::string title;
  std::string message;

  bool operator==(const PrivacyExplanation&) const = default;
};
std::optional<PrivacyExplanation> privacySettingsExplanation(std::string_view paneName, bool granted = false,
                                                             std::string_view desktop = {}, bool inputGranted = false);

// Everything the form shows, at one moment.
struct HostSettingsState {
  // Startup
  bool launchAtLogin = false;
  bool launchAtLoginToggleEnabled = false;
  std::string launchAtLoginDetail;
  NamedColor launchAtLoginDetailColor = NamedColor::secondary;
  // Menu Bar and Dock: what is in force, which is what the settings ask for only where the
  // desktop has a system tray; without one the host stays in the taskbar and both are locked.
  bool showInMenuBar = true;
  bool showInDock = false;
  MenuBarAndDockEnablement menuBarAndDock;
  std::optional<std::string> noTrayNote;
  // Permissions
  PermissionRowState screenRecording;
  PermissionRowState accessibility;
  // Live View
  bool preventMacSleep = true;
  std::int64_t idleTimeoutMinutes = 5;
  bool showDesktopWallpaper = true;
  // Window Sizes
  bool restoreWindowSizesOnDisconnect = true;
  bool applyRememberedWindowSizes = true;
  // Away Handoff
  bool awayHandoffEnabled = true;
  bool shortcutRowEnabled = true;
  std::optional<std::string> handoffProblem;  // shown only while handoff is on
  std::string handoffRecipients;
  // Remote Unlock
  bool allowRemoteUnlock = true;

  bool operator==(const HostSettingsState&) const = default;
};

// `trayAvailable`: whether the desktop has a system tray to show the tray icon in.
HostSettingsState hostSettingsState(const SettingsStore& settings, HostCoordinator& coordinator,
                                    const LaunchAtLogin& launchAtLogin, const LaunchAtLoginState& launchAtLoginState,
                                    const AppLocale& locale, bool trayAvailable = true);

}  // namespace quillmere
