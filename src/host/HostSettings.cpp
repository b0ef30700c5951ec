/*
 * Reads and writes the host's preferences through a SettingsStore that the caller passes in;
 * nothing is cached here, so each call goes to the store. Typed readers swap a missing or unusable
 * value for a default but never write it back, so a bad value stays stored until a setter replaces
 * it.
 */
#include "host/HostSettings.h"

#include <array>

#include "base/Json.h"

namespace quillmere::settings {

bool boolUserDefault(const SettingsStore& store, std::string_view key) { return store.isOnUnlessFalse(key); }

// A key without a stored bool reads as false.
bool plainBool(const SettingsStore& store, std::string_view key) { return store.valueOf<bool>(key).value_or(false); }

bool isAwayHandoffEnabled(const SettingsStore& store) { return boolUserDefault(store, awayHandoffEnabled); }
bool preventsMacSleep(const SettingsStore& store) { return boolUserDefault(store, preventMacSleep); }
bool isRemoteUnlockAllowed(const SettingsStore& store) { return boolUserDefault(store, allowRemoteUnlock); }
bool isDesktopWallpaperShown(const SettingsStore& store) { return boolUserDefault(store, showDesktopWallpaper); }
bool restoresWindowSizesOnDisconnect(const SettingsStore& store) {
  return boolUserDefault(store, restoreWindowSizesOnDisconnect);
}
bool appliesRememberedWindowSizes(const SettingsStore& store) {
  return boolUserDefault(store, applyRememberedWindowSizes);
}
bool isMenuBarIconShown(const SettingsStore& store) { return boolUserDefault(store, showInMenuBar); }
bool showsInDock(const SettingsStore& store) { return plainBool(store, showInDock); }
bool hasLaunchedBeforeFlag(const SettingsStore& store) { return plainBool(store, hasLaunchedBefore); }

std::int64_t configuredIdleLiveViewTimeoutMinutes(const SettingsStore& store) {
  // 0 is listed so that a stored 0 is returned as it is. A stored 10 gives 10, while 7 or -1 gives
  // 5, the same as no value.
  constexpr std::array<std::int64_t, 6> allowed{1, 5, 10, 15, 30, 0};
  auto minutes = store.valueOf<std::int64_t>(idleLiveViewTimeoutMinutes);
  if (!minutes) return 5;
  for (auto value : allowed) {
    if (value == *minutes) return value;
  }
  return 5;
}

HandoffShortcut storedAwayHandoffShortcut(const SettingsStore& store) {
  auto data = store.valueOf<Bytes>(awayHandoffShortcut);
  if (!data) return HandoffShortcut::defaultShortcut();
  auto json = parseJson(asText(*data));
  if (!json) return HandoffShortcut::defaultShortcut();
  auto shortcut = fromJson<HandoffShortcut>(*json);
  if (!shortcut) return HandoffShortcut::defaultShortcut();
  constexpr auto required = HandoffShortcut::kControlFlag | HandoffShortcut::kOptionFlag |
                            HandoffShortcut::kCommandFlag;
  // One of the three flags is enough; a shortcut with none of them gives way to the default.
  if ((shortcut->modifierFlags & required) == 0) return HandoffShortcut::defaultShortcut();
  return *shortcut;
}

void storeAwayHandoffShortcut(SettingsStore& store, const HandoffShortcut& shortcut) {
  auto text = encodeJson(shortcut);
  if (!text) {
    // Dropping the old entry makes the next read return the default, not the earlier shortcut.
    store.removeValue(awayHandoffShortcut);
    return;
  }
  store.setValue(awayHandoffShortcut, toBytes(*text));
}

void setShowInMenuBar(SettingsStore& store, bool shown) {
  store.setValue(showInMenuBar, shown);
  // Hiding the menu bar icon turns the Dock setting on; showing it again leaves that setting
  // alone.
  if (!shown) store.setValue(showInDock, true);
}

bool isDevelopmentBundleIdentifier(std::string_view bundleIdentifier) {
  constexpr std::string_view suffix = ".dev";
  // The size test comes first because the subtraction would wrap around for a shorter identifier.
  return bundleIdentifier.size() >= suffix.size() &&
         bundleIdentifier.substr(bundleIdentifier.size() - suffix.size()) == suffix;
}

std::uint16_t hostStreamPort(const SettingsStore& store, bool developmentBuild) {
  if (!developmentBuild) return kReleaseStreamPort;
  auto port = store.valueOf<std::int64_t>(developmentStreamPort).value_or(0);
  // Checked at 64 bits before the cast, which would turn 65537 into 1. A missing port counts as 0
  // and fails here too.
  if (port >= 1025 && port <= 65535) return static_cast<std::uint16_t>(port);
  return kDevelopmentDefaultStreamPort;
}

std::vector<std::string> explainedWallpaperLocationsValue(const SettingsStore& store) {
  return store.valueOf<std::vector<std::string>>(explainedWallpaperLocations).value_or(std::vector<std::string>{});
}

void storeExplainedWallpaperLocations(SettingsStore& store, const std::set<std::string>& kinds) {
  // The set makes the stored list sorted and free of duplicates, and it replaces the previous list
  // whole.
  store.setValue(explainedWallpaperLocations, std::vector<std::string>(kinds.begin(), kinds.end()));
}

}  // namespace quillmere::settings
