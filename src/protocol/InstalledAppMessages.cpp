/*
 * Converts app summaries, search answers and launch statuses to and from JSON. The functions only
 * name the type and delegate; the field tables in the structs decide which keys are used. A
 * summary can also be converted alone, outside a search answer.
 */
#include "protocol/InstalledAppMessages.h"

namespace quillmere {

Result<RemoteInstalledAppSummary, DecodeError> RemoteInstalledAppSummary::fromJson(const Json& json) {
  return readJsonFields<RemoteInstalledAppSummary>(json, "RemoteInstalledAppSummary");
}

Json RemoteInstalledAppSummary::toJson() const { return writeJsonFields(*this); }

Result<RemoteInstalledAppsMessage, DecodeError> RemoteInstalledAppsMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteInstalledAppsMessage>(json, "RemoteInstalledAppsMessage");
}

Json RemoteInstalledAppsMessage::toJson() const { return writeJsonFields(*this); }

Result<RemoteAppLaunchStatusMessage, DecodeError> RemoteAppLaunchStatusMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteAppLaunchStatusMessage>(json, "RemoteAppLaunchStatusMessage");
}

Json RemoteAppLaunchStatusMessage::toJson() const { return writeJsonFields(*this); }

}  // namespace quillmere
