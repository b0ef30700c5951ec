#include "protocol/HandoffRecords.h"

#include <array>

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

namespace {

// The modifiers in the order shortcuts are written: control, option, shift, command.
std::string shortcutText(std::uint64_t flags, const std::string& key, const std::array<const char*, 4>& names) {
  std::string text;
  const std::uint64_t order[] = {HandoffShortcut::kControlFlag, HandoffShortcut::kOptionFlag, HandoffShortcut::kShiftFlag,
                                 HandoffShortcut::kCommandFlag};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (flags & order[i]) text += names[i];
  }
  return text + key;
}

}  // namespace

std::string HandoffShortcut::displayString() const {
  return shortcutText(modifierFlags, keyLabel, {"⌃", "⌥", "⇧", "⌘"});
}

std::string HandoffShortcut::desktopDisplayString() const {
  return shortcutText(modifierFlags, keyLabel, {"Ctrl+", "Alt+", "Shift+", "Super+"});
}

}  // namespace quillmere
