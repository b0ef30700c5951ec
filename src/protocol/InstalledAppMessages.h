/*
 * Models the host's side of finding and launching apps: a search answer carries a list of app
 * summaries, and launch statuses report on one app by its bundle identifier. Both messages can
 * carry a sequence number, which may be absent. All are plain values whose jsonFields() tables
 * serve reading and writing.
 */
#pragma once

#include <array>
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

// One installed application a client may launch; identified by its bundle identifier.
struct RemoteInstalledAppSummary {
  std::string bundleIdentifier;
  std::string name;
  // Absent when there is no icon, which compares unequal to an icon that is present but has zero
  // bytes.
  std::optional<Bytes> iconPNGData;

  bool operator==(const RemoteInstalledAppSummary&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("bundleIdentifier", &RemoteInstalledAppSummary::bundleIdentifier),
                      jsonField("name", &RemoteInstalledAppSummary::name),
                      jsonField("iconPNGData", &RemoteInstalledAppSummary::iconPNGData)};
  }
};

// The answer to one app search.
struct RemoteInstalledAppsMessage {
  std::string query;
  // May be empty, and order matters: the same apps listed differently make unequal messages.
  std::vector<RemoteInstalledAppSummary> apps;
  std::optional<std::uint64_t> sequenceNumber;

  bool operator==(const RemoteInstalledAppsMessage&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("query", &RemoteInstalledAppsMessage::query),
                      jsonField("apps", &RemoteInstalledAppsMessage::apps),
                      jsonField("sequenceNumber", &RemoteInstalledAppsMessage::sequenceNumber)};
  }
};

// One step of an app launch a client asked for.
struct RemoteAppLaunchStatusMessage {
  enum class Status { running, failed, backgroundOnly, noWindow };

  std::string bundleIdentifier;
  std::string name;
  // Starts as failed, so a status that nobody sets never reports a running app.
  Status status = Status::failed;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> sequenceNumber;

  bool operator==(const RemoteAppLaunchStatusMessage&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("bundleIdentifier", &RemoteAppLaunchStatusMessage::bundleIdentifier),
                      jsonField("name", &RemoteAppLaunchStatusMessage::name),
                      jsonField("status", &RemoteAppLaunchStatusMessage::status),
                      jsonField("detail", &RemoteAppLaunchStatusMessage::detail),
                      jsonField("sequenceNumber", &RemoteAppLaunchStatusMessage::sequenceNumber)};
  }
};

template <>
struct EnumCases<RemoteAppLaunchStatusMessage::Status> {
  // Follows the order of Status: noWindow has value 3 and its name is at index 3. Inserting an
  // enumerator without its name here would shift the later ones.
  static constexpr std::array names{"running", "failed", "backgroundOnly", "noWindow"};
};

}  // namespace quillmere
