#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quillmere {

enum class HostMenuCommand { pairDevice, settings, refresh, findInLog, clearLog, checkForUpdates };

enum class HostMenu { file, view, help };

struct HostMenuCommandItem {
  HostMenuCommand command;
  HostMenu menu;
  std::string_view title;     // English; looked up when shown
  std::string_view shortcut;  // in the toolkit's portable form, "Ctrl+P"; empty for none
  bool dividerBefore = false;
};

// In menu order. The platform's Command key is Control here.
inline constexpr std::array kHostMenuCommands{
    HostMenuCommandItem{HostMenuCommand::pairDevice, HostMenu::file, "Pair Device...", "Ctrl+P"},
    HostMenuCommandItem{HostMenuCommand::settings, HostMenu::file, "Settings...", "Ctrl+,", true},
    HostMenuCommandItem{HostMenuCommand::refresh, HostMenu::view, "Refresh", "Ctrl+R"},
    HostMenuCommandItem{HostMenuCommand::findInLog, HostMenu::view, "Find in Log", "Ctrl+F", true},
    HostMenuCommandItem{HostMenuCommand::clearLog, HostMenu::view, "Clear Log...", ""},
    // Enabled only where the build can check (see UpdateCheck.h).
    HostMenuCommandItem{HostMenuCommand::checkForUpdates, HostMenu::help, "Check for Updates...", ""},
};

// The host window's identity and sizes, in points.
inline constexpr std::string_view kHostWindowTitle = "Quillmere Host";
inline constexpr std::string_view kPairingWindowTitle = "Pair Device";
inline constexpr int kHostWindowMinimumWidth = 980;
inline constexpr int kHostWindowMinimumHeight = 640;
inline constexpr int kHostWindowDefaultWidth = 1080;
inline constexpr int kHostWindowDefaultHeight = 720;
inline constexpr int kPairingContentWidth = 560;
inline constexpr int kPairingContentHeight = 340;
inline constexpr int kPairingContentPendingHeight = 420;

inline constexpr int pairingContentHeight(bool requestPending) {
  return requestPending ? kPairingContentPendingHeight : kPairingContentHeight;
}

}  // namespace quillmere
