/*
 * Converts the window list, its device rows and the app icons to and from JSON. The shared helpers
 * work from the field table declared with each struct, so keys and optional fields change there
 * and not here; a failed decode returns a DecodeError in place of the message.
 */
#include "protocol/WindowListMessages.h"

namespace quillmere {

Result<RemoteHubDevice, DecodeError> RemoteHubDevice::fromJson(const Json& json) {
  return readJsonFields<RemoteHubDevice>(json, "RemoteHubDevice");
}

Json RemoteHubDevice::toJson() const { return writeJsonFields(*this); }

Result<RemoteWindowSummary, DecodeError> RemoteWindowSummary::fromJson(const Json& json) {
  return readJsonFields<RemoteWindowSummary>(json, "RemoteWindowSummary");
}

Json RemoteWindowSummary::toJson() const { return writeJsonFields(*this); }

Result<RemoteWindowListMessage, DecodeError> RemoteWindowListMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteWindowListMessage>(json, "RemoteWindowListMessage");
}

Json RemoteWindowListMessage::toJson() const { return writeJsonFields(*this); }

Result<RemoteAppIconMessage, DecodeError> RemoteAppIconMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteAppIconMessage>(json, "RemoteAppIconMessage");
}

Json RemoteAppIconMessage::toJson() const { return writeJsonFields(*this); }

}  // namespace quillmere
