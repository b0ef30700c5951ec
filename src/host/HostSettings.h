#pragma once

// The user's settings and the state kept between launches: every key the application writes, and
// the one rule by which each is read. Readers read at the moment of use and keep no copy.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SettingsStore.h"
#include "protocol/HandoffRecords.h"

namespace quillmere::settings {

// Settings.
inline constexpr std::string_view allowRemoteUnlock = "allowRemoteUnlock";
inline constexpr std::string_view preventMacSleep = "preventMacSleep";
inline constexpr std::string_view idleLiveViewTimeoutMinutes = "idleLiveViewTimeoutMinutes";
inline constexpr std::string_view restoreWindowSizesOnDisconnect = "restoreWindowSizesOnDisconnect";
inline constexpr std::string_view applyRememberedWindowSizes = "applyRememberedWindowSizes";
inline constexpr std::string_view awayHandoffEnabled = "awayHandoffEnabled";
inline constexpr std::string_view awayHandoffShortcut = "awayHandoffShortcut";
inline constexpr std::string_view showDesktopWallpaper = "showDesktopWallpaper";
inline constexpr std::string_view showInMenuBar = "showInMenuBar";
inline constexpr std::string_view showInDock = "showInDock";

// State kept between launches.
inline constexpr std::string_view selectedHostTab = "selectedHostTab";
inline constexpr std::string_view hostLogFilter = "hostLogFilter";
inline constexpr std::string_view explainedWallpaperLocations = "explainedWallpaperLocations";
inline constexpr std::string_view rememberedWindowSizes = "rememberedWindowSizes";
inline constexpr std::string_view hasLaunchedBefore = "hasLaunchedBefore";
inline constexpr std::string_view analyticsLastCheckInDay = "analyticsLastCheckInDay";
inline constexpr std::string_view developmentStreamPort = "developmentStreamPort";

inline constexpr std::uint16_t kReleaseStreamPort = 58224;
inline constexpr std::uint16_t kDevelopmentDefaultStreamPort = 58225;

// A stored Boolean as it is; absent, or stored as anything else, reads as true.
bool boolUserDefault(const SettingsStore& store, std::string_view key);
// The plain Boolean read: only a stored true is true.
bool plainBool(const SettingsStore& store, std::string_view key);

bool isAwayHandoffEnabled(const SettingsStore& store);
bool preventsMacSleep(const SettingsStore& store);
bool isRemoteUnlockAllowed(const SettingsStore& store);
bool isDesktopWallpaperShown(const SettingsStore& store);
bool restoresWindowSizesOnDisconnect(const SettingsStore& store);
bool appliesRememberedWindowSizes(const SettingsStore& store);
bool isMenuBarIconShown(const SettingsStore& store);
bool showsInDock(const SettingsStore& store);
bool hasLaunchedBeforeFlag(const SettingsStore& store);

// One of 1, 5, 10, 15, 30 or 0 (never); anything else, or nothing, is 5.
std::int64_t configuredIdleLiveViewTimeoutMinutes(const SettingsStore& store);

// The stored shortcut; the default one when nothing is stored, it does not decode, or it has none
// of control, option and command.
HandoffShortcut storedAwayHandoffShortcut(const SettingsStore& store);
// Stores the shortcut's JSON; a shortcut that cannot be encoded removes the key.
void storeAwayHandoffShortcut(SettingsStore& store, const HandoffShortcut& shortcut);

// Turning the tray icon off turns the window-list entry on, so the application stays reachable.
void setShowInMenuBar(SettingsStore& store, bool shown);

// A development build is one whose application identifier ends with ".dev".
bool isDevelopmentBundleIdentifier(std::string_view bundleIdentifier);
// 58224; in a development build the stored port when it lies in 1025 to 65535, else 58225.
std::uint16_t hostStreamPort(const SettingsStore& store, bool developmentBuild);

// The case names of the protected folder kinds already explained to the user.
std::vector<std::string> explainedWallpaperLocationsValue(const SettingsStore& store);
// Stored sorted, each once.
void storeExplainedWallpaperLocations(SettingsStore& store, const std::set<std::string>& kinds);

}  // namespace quillmere::settings
