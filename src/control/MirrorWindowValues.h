#pragma once

// What the host derives from a MirrorWindow for lists, labels and the simulator paths.

#include <string>
#include <string_view>
#include <vector>

#include "protocol/MirrorWindow.h"

namespace quillmere {

// The iOS Simulator, and the development tools' devices window that can embed a device screen.
inline constexpr std::string_view kSimulatorBundleIdentifier = "com.apple.iphonesimulator";
inline constexpr std::string_view kDeviceHubBundleIdentifier = "com.apple.dt.Devices";
inline constexpr std::string_view kSimulatorOwnerName = "Simulator";

// The title, or "Main Window" for an untitled window.
std::string displayTitle(const MirrorWindow& window);

// A simulator's window, or a devices window that shows a device screen.
bool isSimulatorWindow(const MirrorWindow& window);

// A window of the Android Emulator (which runs as qemu).
bool isAndroidEmulatorWindow(const MirrorWindow& window);

// Width and height in whole points, cut toward zero: "1279 x 799".
std::string sizeDescription(const MirrorWindow& window);

// "Application - Title", the application name standing in for an empty title.
std::string windowLabel(const MirrorWindow& window);

// "Application - 1280 x 800" for a titled window; the size alone for an untitled one.
std::string listLabel(const MirrorWindow& window);

// The window of the list with this number; null when the list has none.
const MirrorWindow* findWindow(const std::vector<MirrorWindow>& windows, std::uint32_t id);

}  // namespace quillmere
