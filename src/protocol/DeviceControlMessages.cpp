#include "protocol/DeviceControlMessages.h"

namespace quillmere {

Result<RemoteDeviceAction, DecodeError> RemoteDeviceAction::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteDeviceAction");
  RemoteDeviceAction v;
  v.index = r.required<std::int64_t>("index");
  v.label = r.required<std::string>("label");
  v.symbolName = r.optional<std::string>("symbolName");
  v.glyphPNGData = r.optional<Bytes>("glyphPNGData");
  v.glyphScale = r.optional<double>("glyphScale");
  v.group = r.required<std::int64_t>("group");
  return r.finish(std::move(v));
}

Json RemoteDeviceAction::toJson() const {
  return ObjectWriter()
      .set("index", index)
      .set("label", label)
      .setOptional("symbolName", symbolName)
      .setOptional("glyphPNGData", glyphPNGData)
      .setOptional("glyphScale", glyphScale)
      .set("group", group)
      .build();
}

Result<RemoteDeviceControlsMessage, DecodeError> RemoteDeviceControlsMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteDeviceControlsMessage");
  RemoteDeviceControlsMessage v;
  v.windowID = r.required<std::uint32_t>("windowID");
  v.generation = r.required<std::uint64_t>("generation");
  v.actions = r.required<std::vector<RemoteDeviceAction>>("actions");
  return r.finish(std::move(v));
}

Json RemoteDeviceControlsMessage::toJson() const {
  return ObjectWriter().set("windowID", windowID).set("generation", generation).set("actions", actions).build();
}

}  // namespace quillmere
