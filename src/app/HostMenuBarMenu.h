#pragma once

// The tray icon and its menu without their widgets: which icon shows, and the menu's items in
// order with their texts, shortcuts, symbols and enabled states, derived from the coordinator's
// published state whenever it changes.

#include <optional>
#include <string>
#include <vector>

#include "app/HostAccentColor.h"
#include "host/HostCoordinator.h"

namespace quillmere {

// The red of the mirroring symbol.
inline constexpr RGBColor kMirroringIndicatorColor{229, 34, 73};

// The grey of the client symbols: white level 0.55 on a dark menu, 0.33 on a light one.
inline constexpr RGBColor clientSymbolGray(bool darkAppearance) {
  return darkAppearance ? RGBColor{140, 140, 140} : RGBColor{84, 84, 84};
}

// The streaming icon shows exactly while a stream starts or runs and a phone is connected.
bool isMenuBarStreaming(const LiveStreamStatus& stream, const FrameServerStatus& server);

enum class HostMenuBarAction {
  showHostWindow,
  pairDevice,
  deviceSessions,
  checkForUpdates,
  showConnectTab,
  settings,
  quit
};

// How a menu symbol is coloured: as the menu's text, in the mirroring red, in the client grey, or
// in the warning orange.
enum class HostMenuBarSymbolColor { text, mirroring, client, warning };

struct HostMenuBarItem {
  enum class Kind { action, separator };

  Kind kind = Kind::action;
  std::string title;
  std::string shortcut;     // in the toolkit's portable form, "Ctrl+Q"; empty for none
  std::string systemImage;  // empty for none
  HostMenuBarSymbolColor symbolColor = HostMenuBarSymbolColor::text;
  bool enabled = true;
  std::optional<HostMenuBarAction> action;  // none for the lines that only inform

  bool operator==(const HostMenuBarItem&) const = default;
};

// `updateCheckAvailable`: whether this build has an updater to ask.
std::vector<HostMenuBarItem> hostMenuBarItems(const HostCoordinator& coordinator, bool updateCheckAvailable);

}  // namespace quillmere
