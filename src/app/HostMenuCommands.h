#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quillmere {

enum class HostMenuCommand { pairDevice, settings, quit, refresh, findInLog, clearLog, checkForUpdates };

enum class HostMenu { file, view, help };

struct HostMenuCommandItem {
  HostMenuCommand command;
  HostMenu menu;
  std::string_view title;     // English; looked up when shown
  std::string_view shortcut;  // in the toolkit's portable form, "Ctrl+P"; empty for none
  bool dividerBefore = false;
  // The letter that opens it from its open menu, underlined; a translation without it has none.
  char mnemonic = 0;
};

// A menu's title and the letter that opens it with Alt.
struct HostMenuTitle {
  HostMenu menu;
  std::string_view title;
  char mnemonic;
};
inline constexpr std::array kHostMenuTitles{HostMenuTitle{HostMenu::file, "File", 'F'},
                                            HostMenuTitle{HostMenu::view, "View", 'V'},
                                            HostMenuTitle{HostMenu::help, "Help", 'H'}};

// In menu order. The platform's Command key is Control here. Quitting is in the window as well as
// in the tray menu: without a tray host the window is the only way to it.
// clang-format off
inline constexpr std::array kHostMenuCommands{
    HostMenuCommandItem{HostMenuCommand::pairDevice, HostMenu::file, "Pair Device...", "Ctrl+P", false, 'P'},
    HostMenuCommandItem{HostMenuCommand::settings, HostMenu::file, "Settings...", "Ctrl+,", true, 'S'},
    HostMenuCommandItem{HostMenuCommand::quit, HostMenu::file, "Quit Quillmere", "Ctrl+Q", true, 'Q'},
    HostMenuCommandItem{HostMenuCommand::refresh, HostMenu::view, "Refresh", "Ctrl+R", false, 'R'},
    HostMenuCommandItem{HostMenuCommand::findInLog, HostMenu::view, "Find in Log", "Ctrl+F", true, 'F'},
    HostMenuCommandItem{HostMenuCommand::clearLog, HostMenu::view, "Clear Log...", "", false, 'C'},
    // Enabled only where the build can check (see UpdateCheck.h).
    HostMenuCommandItem{HostMenuCommand::checkForUpdates, HostMenu::help, "Check for Updates...", "", false, 'U'},
};
// clang-format on

inline constexpr const HostMenuCommandItem& hostMenuCommandItem(HostMenuCommand command) {
  for (const auto& item : kHostMenuCommands) {
    if (item.command == command) return item;
  }
  return kHostMenuCommands.front();
}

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
