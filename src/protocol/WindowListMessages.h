#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/Bytes.h"
#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"

namespace quillmere {

// One device row of a device-tools sidebar.
struct RemoteHubDevice {
  std::string id;
  std::string name;
  std::string detail;
  bool isSelected = false;

  bool operator==(const RemoteHubDevice&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("id", &RemoteHubDevice::id), jsonField("name", &RemoteHubDevice::name),
                      jsonField("detail", &RemoteHubDevice::detail),
                      jsonField("isSelected", &RemoteHubDevice::isSelected)};
  }
};

// One window a client can stream; a client names it by `id` when it selects it.
struct RemoteWindowSummary {
  std::uint32_t id = 0;
  std::string title;
  std::string subtitle;
  bool isSelected = false;
  bool isSimulator = false;
  bool isAndroidEmulator = false;
  std::optional<std::string> appName;
  std::optional<std::string> appBundleIdentifier;
  // This host leaves it out and sends icons as RemoteAppIconMessage, once per app.
  std::optional<Bytes> appIconPNGData;
  // Present only for a device-tools window that hosts device content; an empty list stays present.
  std::optional<std::vector<RemoteHubDevice>> devices;

  bool operator==(const RemoteWindowSummary&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("id", &RemoteWindowSummary::id),
                      jsonField("title", &RemoteWindowSummary::title),
                      jsonField("subtitle", &RemoteWindowSummary::subtitle),
                      jsonField("isSelected", &RemoteWindowSummary::isSelected),
                      jsonField("isSimulator", &RemoteWindowSummary::isSimulator),
                      jsonField("isAndroidEmulator", &RemoteWindowSummary::isAndroidEmulator, false),
                      jsonField("appName", &RemoteWindowSummary::appName),
                      jsonField("appBundleIdentifier", &RemoteWindowSummary::appBundleIdentifier),
                      jsonField("appIconPNGData", &RemoteWindowSummary::appIconPNGData),
                      jsonField("devices", &RemoteWindowSummary::devices)};
  }
};

struct RemoteWindowListMessage {
  std::vector<RemoteWindowSummary> windows;

  bool operator==(const RemoteWindowListMessage&) const = default;
  static auto jsonFields() { return std::tuple{jsonField("windows", &RemoteWindowListMessage::windows)}; }
};

// The icon of one app of the window list. `appGroupID` is the app's bundle identifier, or its
// name in lower case when it has none.
struct RemoteAppIconMessage {
  std::string appGroupID;
  Bytes pngData;

  bool operator==(const RemoteAppIconMessage&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("appGroupID", &RemoteAppIconMessage::appGroupID),
                      jsonField("pngData", &RemoteAppIconMessage::pngData)};
  }
};

}  // namespace quillmere
