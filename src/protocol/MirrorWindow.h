#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Bytes.h"
#include "base/Json.h"

namespace quillmere {

// One capturable window of the host's window list. `id` is the window number that both the window
// list and window capture use for it; `frame` is in points of the global display space.
struct MirrorWindow {
  std::uint32_t id = 0;
  std::string applicationName;
  std::optional<std::string> applicationBundleIdentifier;
  std::optional<Bytes> applicationIconPNGData;
  std::string ownerName;
  std::string title;
  std::int32_t processID = 0;
  Rect frame;
  std::int64_t layer = 0;
  bool isOnScreen = false;
  // A device-tools window that shows a device's screen.
  bool hostsDeviceContent = false;
  // The startup-notification id of the launch that opened it, where the window tells one.
  std::optional<std::string> startupID;

  bool operator==(const MirrorWindow&) const = default;
};

}  // namespace quillmere
