#include "protocol/InstalledAppMessages.h"

namespace quillmere {

Result<RemoteInstalledAppSummary, DecodeError> RemoteInstalledAppSummary::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteInstalledAppSummary");
  RemoteInstalledAppSummary v;
  v.bundleIdentifier = r.required<std::string>("bundleIdentifier");
  v.name = r.required<std::string>("name");
  v.iconPNGData = r.optional<Bytes>("iconPNGData");
  return r.finish(std::move(v));
}

Json RemoteInstalledAppSummary::toJson() const {
  return ObjectWriter()
      .set("bundleIdentifier", bundleIdentifier)
      .set("name", name)
      .setOptional("iconPNGData", iconPNGData)
      .build();
}

Result<RemoteInstalledAppsMessage, DecodeError> RemoteInstalledAppsMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteInstalledAppsMessage");
  RemoteInstalledAppsMessage v;
  v.query = r.required<std::string>("query");
  v.apps = r.required<std::vector<RemoteInstalledAppSummary>>("apps");
  v.sequenceNumber = r.optional<std::uint64_t>("sequenceNumber");
  return r.finish(std::move(v));
}

Json RemoteInstalledAppsMessage::toJson() const {
  return ObjectWriter()
      .set("query", query)
      .set("apps", apps)
      .setOptional("sequenceNumber", sequenceNumber)
      .build();
}

Result<RemoteAppLaunchStatusMessage, DecodeError> RemoteAppLaunchStatusMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteAppLaunchStatusMessage");
  RemoteAppLaunchStatusMessage v;
  v.bundleIdentifier = r.required<std::string>("bundleIdentifier");
  v.name = r.required<std::string>("name");
  v.status = r.required<Status>("status");
  v.detail = r.optional<std::string>("detail");
  v.sequenceNumber = r.optional<std::uint64_t>("sequenceNumber");
  return r.finish(std::move(v));
}

Json RemoteAppLaunchStatusMessage::toJson() const {
  return ObjectWriter()
      .set("bundleIdentifier", bundleIdentifier)
      .set("name", name)
      .set("status", status)
      .setOptional("detail", detail)
      .setOptional("sequenceNumber", sequenceNumber)
      .build();
}

}  // namespace quillmere
