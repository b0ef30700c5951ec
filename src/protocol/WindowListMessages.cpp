#include "protocol/WindowListMessages.h"

namespace quillmere {

Result<RemoteHubDevice, DecodeError> RemoteHubDevice::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteHubDevice");
  RemoteHubDevice v;
  v.id = r.required<std::string>("id");
  v.name = r.required<std::string>("name");
  v.detail = r.required<std::string>("detail");
  v.isSelected = r.required<bool>("isSelected");
  return r.finish(std::move(v));
}

Json RemoteHubDevice::toJson() const {
  return ObjectWriter().set("id", id).set("name", name).set("detail", detail).set("isSelected", isSelected).build();
}

Result<RemoteWindowSummary, DecodeError> RemoteWindowSummary::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteWindowSummary");
  RemoteWindowSummary v;
  v.id = r.required<std::uint32_t>("id");
  v.title = r.required<std::string>("title");
  v.subtitle = r.required<std::string>("subtitle");
  v.isSelected = r.required<bool>("isSelected");
  v.isSimulator = r.required<bool>("isSimulator");
  v.isAndroidEmulator = r.optional<bool>("isAndroidEmulator").value_or(false);
  v.appName = r.optional<std::string>("appName");
  v.appBundleIdentifier = r.optional<std::string>("appBundleIdentifier");
  v.appIconPNGData = r.optional<Bytes>("appIconPNGData");
  v.devices = r.optional<std::vector<RemoteHubDevice>>("devices");
  return r.finish(std::move(v));
}

Json RemoteWindowSummary::toJson() const {
  return ObjectWriter()
      .set("id", id)
      .set("title", title)
      .set("subtitle", subtitle)
      .set("isSelected", isSelected)
      .set("isSimulator", isSimulator)
      .set("isAndroidEmulator", isAndroidEmulator)
      .setOptional("appName", appName)
      .setOptional("appBundleIdentifier", appBundleIdentifier)
      .setOptional("appIconPNGData", appIconPNGData)
      .setOptional("devices", devices)
      .build();
}

Result<RemoteWindowListMessage, DecodeError> RemoteWindowListMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteWindowListMessage");
  RemoteWindowListMessage v;
  v.windows = r.required<std::vector<RemoteWindowSummary>>("windows");
  return r.finish(std::move(v));
}

Json RemoteWindowListMessage::toJson() const { return ObjectWriter().set("windows", windows).build(); }

Result<RemoteAppIconMessage, DecodeError> RemoteAppIconMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteAppIconMessage");
  RemoteAppIconMessage v;
  v.appGroupID = r.required<std::string>("appGroupID");
  v.pngData = r.required<Bytes>("pngData");
  return r.finish(std::move(v));
}

Json RemoteAppIconMessage::toJson() const {
  return ObjectWriter().set("appGroupID", appGroupID).set("pngData", pngData).build();
}

}  // namespace quillmere
