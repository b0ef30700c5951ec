#include "protocol/HostStateMessages.h"

namespace quillmere {

Result<RemoteHostSessionStatusMessage, DecodeError> RemoteHostSessionStatusMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteHostSessionStatusMessage");
  RemoteHostSessionStatusMessage v;
  v.isScreenLocked = r.required<bool>("isScreenLocked");
  v.inputAvailable = r.required<bool>("inputAvailable");
  v.displaysAsleep = r.optional<bool>("displaysAsleep").value_or(false);
  v.message = r.optional<std::string>("message");
  return r.finish(std::move(v));
}

Json RemoteHostSessionStatusMessage::toJson() const {
  return ObjectWriter()
      .set("isScreenLocked", isScreenLocked)
      .set("inputAvailable", inputAvailable)
      .set("displaysAsleep", displaysAsleep)
      .setOptional("message", message)
      .build();
}

Result<RemoteHostInfoMessage, DecodeError> RemoteHostInfoMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteHostInfoMessage");
  RemoteHostInfoMessage v;
  v.displayName = r.required<std::string>("displayName");
  v.hostName = r.required<std::string>("hostName");
  v.modelIdentifier = r.optional<std::string>("modelIdentifier");
  v.symbolName = r.required<std::string>("symbolName");
  v.supportsWindowResize = r.optional<bool>("supportsWindowResize");
  v.supportsAppLaunch = r.optional<bool>("supportsAppLaunch");
  v.supportsDeviceControls = r.optional<bool>("supportsDeviceControls");
  v.supportsHandoff = r.optional<bool>("supportsHandoff");
  v.handoffShortcut = r.optional<std::string>("handoffShortcut");
  return r.finish(std::move(v));
}

Json RemoteHostInfoMessage::toJson() const {
  return ObjectWriter()
      .set("displayName", displayName)
      .set("hostName", hostName)
      .setOptional("modelIdentifier", modelIdentifier)
      .set("symbolName", symbolName)
      .setOptional("supportsWindowResize", supportsWindowResize)
      .setOptional("supportsAppLaunch", supportsAppLaunch)
      .setOptional("supportsDeviceControls", supportsDeviceControls)
      .setOptional("supportsHandoff", supportsHandoff)
      .setOptional("handoffShortcut", handoffShortcut)
      .build();
}

Result<RemoteStreamInterruptionMessage, DecodeError> RemoteStreamInterruptionMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteStreamInterruptionMessage");
  RemoteStreamInterruptionMessage v;
  v.reason = r.required<Reason>("reason");
  v.appName = r.required<std::string>("appName");
  v.windowTitle = r.optional<std::string>("windowTitle");
  v.appBundleIdentifier = r.optional<std::string>("appBundleIdentifier");
  v.startedAt = r.requiredDate("startedAt", kDateForm);
  return r.finish(std::move(v));
}

Json RemoteStreamInterruptionMessage::toJson() const {
  return ObjectWriter()
      .set("reason", reason)
      .set("appName", appName)
      .setOptional("windowTitle", windowTitle)
      .setOptional("appBundleIdentifier", appBundleIdentifier)
      .setDate("startedAt", startedAt, kDateForm)
      .build();
}

Result<RemoteHostDisconnectMessage, DecodeError> RemoteHostDisconnectMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteHostDisconnectMessage");
  RemoteHostDisconnectMessage v;
  v.message = r.required<std::string>("message");
  return r.finish(std::move(v));
}

Json RemoteHostDisconnectMessage::toJson() const { return ObjectWriter().set("message", message).build(); }

}  // namespace quillmere
