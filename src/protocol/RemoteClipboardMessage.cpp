/*
 * Converts clipboard messages to and from JSON through jsonFields(), so a field added there needs
 * no change here.
 */
#include "protocol/RemoteClipboardMessage.h"

namespace quillmere {

Result<RemoteClipboardMessage, DecodeError> RemoteClipboardMessage::fromJson(JsonRef json) {
  return readJsonFields<RemoteClipboardMessage>(json, "RemoteClipboardMessage");
}

Json RemoteClipboardMessage::toJson() const { return writeJsonFields(*this); }

}  // namespace quillmere
