#include "protocol/MenuMessages.h"

namespace quillmere {

Result<RemoteMenuShortcut, DecodeError> RemoteMenuShortcut::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteMenuShortcut");
  RemoteMenuShortcut v;
  v.input = r.optional<std::string>("input");
  v.virtualKey = r.optional<std::int64_t>("virtualKey");
  v.glyph = r.optional<std::int64_t>("glyph");
  v.modifiers = r.required<std::vector<RemoteControlMessage::Modifier>>("modifiers");
  return r.finish(std::move(v));
}

Json RemoteMenuShortcut::toJson() const {
  return ObjectWriter()
      .setOptional("input", input)
      .setOptional("virtualKey", virtualKey)
      .setOptional("glyph", glyph)
      .set("modifiers", modifiers)
      .build();
}

Result<RemoteMenuNode, DecodeError> RemoteMenuNode::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteMenuNode");
  RemoteMenuNode v;
  v.id = r.required<std::string>("id");
  v.title = r.required<std::string>("title");
  v.role = r.optional<std::string>("role");
  v.kind = r.required<Kind>("kind");
  v.isEnabled = r.required<bool>("isEnabled");
  v.isChecked = r.required<bool>("isChecked");
  v.iconPNGData = r.optional<Bytes>("iconPNGData");
  v.shortcut = r.optional<RemoteMenuShortcut>("shortcut");
  v.children = r.required<std::vector<RemoteMenuNode>>("children");
  return r.finish(std::move(v));
}

Json RemoteMenuNode::toJson() const {
  return ObjectWriter()
      .set("id", id)
      .set("title", title)
      .setOptional("role", role)
      .set("kind", kind)
      .set("isEnabled", isEnabled)
      .set("isChecked", isChecked)
      .setOptional("iconPNGData", iconPNGData)
      .setOptional("shortcut", shortcut)
      .set("children", children)
      .build();
}

Result<RemoteMenuTreeMessage, DecodeError> RemoteMenuTreeMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteMenuTreeMessage");
  RemoteMenuTreeMessage v;
  v.windowID = r.required<std::uint32_t>("windowID");
  v.appName = r.required<std::string>("appName");
  v.generation = r.required<std::uint64_t>("generation");
  v.status = r.required<Status>("status");
  v.statusMessage = r.optional<std::string>("statusMessage");
  v.interfaceStyle = r.optional<InterfaceStyle>("interfaceStyle");
  v.items = r.required<std::vector<RemoteMenuNode>>("items");
  return r.finish(std::move(v));
}

Json RemoteMenuTreeMessage::toJson() const {
  return ObjectWriter()
      .set("windowID", windowID)
      .set("appName", appName)
      .set("generation", generation)
      .set("status", status)
      .setOptional("statusMessage", statusMessage)
      .setOptional("interfaceStyle", interfaceStyle)
      .set("items", items)
      .build();
}

Result<RemoteMenuCommandResultMessage, DecodeError> RemoteMenuCommandResultMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteMenuCommandResultMessage");
  RemoteMenuCommandResultMessage v;
  v.menuItemID = r.optional<std::string>("menuItemID");
  v.generation = r.optional<std::uint64_t>("generation");
  v.status = r.required<Status>("status");
  v.message = r.required<std::string>("message");
  return r.finish(std::move(v));
}

Json RemoteMenuCommandResultMessage::toJson() const {
  return ObjectWriter()
      .setOptional("menuItemID", menuItemID)
      .setOptional("generation", generation)
      .set("status", status)
      .set("message", message)
      .build();
}

}  // namespace quillmere
