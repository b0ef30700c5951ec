/*
 * Converts toolbar actions and the message that carries them to and from JSON. Both directions
 * walk the struct's jsonFields() table, so a field added there needs no change here, and a failed
 * read comes back as a DecodeError.
 */
#include "protocol/DeviceControlMessages.h"

namespace quillmere {

Result<RemoteDeviceAction, DecodeError> RemoteDeviceAction::fromJson(const Json& json) {
  return readJsonFields<RemoteDeviceAction>(json, "RemoteDeviceAction");
}

Json RemoteDeviceAction::toJson() const { return writeJsonFields(*this); }

Result<RemoteDeviceControlsMessage, DecodeError> RemoteDeviceControlsMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteDeviceControlsMessage>(json, "RemoteDeviceControlsMessage");
}

Json RemoteDeviceControlsMessage::toJson() const { return writeJsonFields(*this); }

}  // namespace quillmere
