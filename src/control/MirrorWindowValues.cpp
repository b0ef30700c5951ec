#include "control/MirrorWindowValues.h"

#include <fmt/format.h>

#include <cmath>

#include "base/Localized.h"
#include "control/LocalizedText.h"

namespace quillmere {
namespace {

// Cut toward zero without converting to an integer type, so no size is out of range; a
// non-finite size (which no window list gives) is written as it is.
std::string wholePoints(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  // Adding 0 turns a negative zero from the cut into 0.
  return fmt::format("{:.0f}", std::trunc(value) + 0.0);
}

}  // namespace

std::string displayTitle(const MirrorWindow& window) {
  return window.title.empty() ? localized("Main Window") : window.title;
}

bool isSimulatorWindow(const MirrorWindow& window) {
  if (!window.applicationBundleIdentifier) return window.ownerName == kSimulatorOwnerName;
  if (*window.applicationBundleIdentifier == kSimulatorBundleIdentifier) return true;
  if (*window.applicationBundleIdentifier == kDeviceHubBundleIdentifier) return window.hostsDeviceContent;
  return false;
}

bool isAndroidEmulatorWindow(const MirrorWindow& window) {
  return localizedCaseInsensitiveContains(window.ownerName, "qemu") ||
         localizedCaseInsensitiveContains(window.applicationName, "qemu") ||
         localizedCaseInsensitiveContains(window.applicationName, "Android Emulator");
}

std::string sizeDescription(const MirrorWindow& window) {
  return wholePoints(window.frame.width) + " x " + wholePoints(window.frame.height);
}

std::string windowLabel(const MirrorWindow& window) {
  return window.applicationName + " - " + (window.title.empty() ? window.applicationName : window.title);
}

std::string listLabel(const MirrorWindow& window) {
  if (window.title.empty()) return sizeDescription(window);
  return window.applicationName + " - " + sizeDescription(window);
}

const MirrorWindow* findWindow(const std::vector<MirrorWindow>& windows, std::uint32_t id) {
  for (const auto& window : windows) {
    if (window.id == id) return &window;
  }
  return nullptr;
}

}  // namespace quillmere
