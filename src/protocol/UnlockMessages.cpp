/*
 * Decodes and encodes the remote-unlock messages as JSON through shared helpers. The field tables
 * next to the structs define the JSON keys, so a field change belongs there, and failed decoding
 * comes back as a DecodeError.
 */
#include "protocol/UnlockMessages.h"

namespace quillmere {

Result<RemoteUnlockRequestMessage, DecodeError> RemoteUnlockRequestMessage::fromJson(JsonRef json) {
  return readJsonFields<RemoteUnlockRequestMessage>(json, "RemoteUnlockRequestMessage");
}

Json RemoteUnlockRequestMessage::toJson() const { return writeJsonFields(*this); }

Result<RemoteUnlockResultMessage, DecodeError> RemoteUnlockResultMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteUnlockResultMessage>(json, "RemoteUnlockResultMessage");
}

Json RemoteUnlockResultMessage::toJson() const { return writeJsonFields(*this); }

}  // namespace quillmere
