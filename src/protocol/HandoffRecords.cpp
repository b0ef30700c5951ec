#include "protocol/HandoffRecords.h"

#include <array>

namespace quillmere {

Result<PushRegistration, DecodeError> PushRegistration::fromJson(JsonRef json) {
  return readJsonFields<PushRegistration>(json, "PushRegistration");
}

Json PushRegistration::toJson() const { return writeJsonFields(*this); }

Result<RemotePushRegistrationMessage, DecodeError> RemotePushRegistrationMessage::fromJson(JsonRef json) {
  return readJsonFields<RemotePushRegistrationMessage>(json, "RemotePushRegistrationMessage");
}

Json RemotePushRegistrationMessage::toJson() const { return writeJsonFields(*this); }

Result<RemoteHandoffTargetMessage, DecodeError> RemoteHandoffTargetMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteHandoffTargetMessage>(json, "RemoteHandoffTargetMessage");
}

Json RemoteHandoffTargetMessage::toJson() const { return writeJsonFields(*this); }

Result<HandoffShortcut, DecodeError> HandoffShortcut::fromJson(const Json& json) {
  return readJsonFields<HandoffShortcut>(json, "HandoffShortcut");
}

Json HandoffShortcut::toJson() const { return writeJsonFields(*this); }

namespace {

// The modifiers in the order shortcuts are written: control, option, shift, command.
std::string shortcutText(std::uint64_t flags, const std::string& key, const std::array<const char*, 4>& names) {
  std::string text;
  const std::uint64_t order[] = {HandoffShortcut::kControlFlag, HandoffShortcut::kOptionFlag,
                                 HandoffShortcut::kShiftFlag, HandoffShortcut::kCommandFlag};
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
