#include "protocol/HandoffRecords.h"

namespace quillmere {

Result<PushRegistration, DecodeError> PushRegistration::fromJson(JsonRef json) {
  ObjectReader r(json, "PushRegistration");
  PushRegistration v;
  v.handle = r.required<std::string>("handle");
  v.secret = r.required<std::string>("secret");
  return r.finish(std::move(v));
}

Json PushRegistration::toJson() const { return ObjectWriter().set("handle", handle).set("secret", secret).build(); }

Result<RemotePushRegistrationMessage, DecodeError> RemotePushRegistrationMessage::fromJson(JsonRef json) {
  ObjectReader r(json, "RemotePushRegistrationMessage");
  RemotePushRegistrationMessage v;
  v.registration = r.optional<PushRegistration>("registration");
  return r.finish(std::move(v));
}

Json RemotePushRegistrationMessage::toJson() const {
  return ObjectWriter().setOptional("registration", registration).build();
}

Result<RemoteHandoffTargetMessage, DecodeError> RemoteHandoffTargetMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteHandoffTargetMessage");
  RemoteHandoffTargetMessage v;
  v.token = r.required<std::string>("token");
  v.windowID = r.optional<std::uint32_t>("windowID");
  v.applicationName = r.optional<std::string>("applicationName");
  return r.finish(std::move(v));
}

Json RemoteHandoffTargetMessage::toJson() const {
  return ObjectWriter()
      .set("token", token)
      .setOptional("windowID", windowID)
      .setOptional("applicationName", applicationName)
      .build();
}

Result<HandoffShortcut, DecodeError> HandoffShortcut::fromJson(const Json& json) {
  ObjectReader r(json, "HandoffShortcut");
  HandoffShortcut v;
  v.keyCode = r.required<std::uint32_t>("keyCode");
  v.modifierFlags = r.required<std::uint64_t>("modifierFlags");
  v.keyLabel = r.required<std::string>("keyLabel");
  return r.finish(std::move(v));
}

Json HandoffShortcut::toJson() const {
  return ObjectWriter()
      .set("keyCode", keyCode)
      .set("modifierFlags", modifierFlags)
      .set("keyLabel", keyLabel)
      .build();
}

std::string HandoffShortcut::displayString() const {
  std::string text;
  if (modifierFlags & kControlFlag) text += "⌃";
  if (modifierFlags & kOptionFlag) text += "⌥";
  if (modifierFlags & kShiftFlag) text += "⇧";
  if (modifierFlags & kCommandFlag) text += "⌘";
  return text + keyLabel;
}

}  // namespace quillmere
