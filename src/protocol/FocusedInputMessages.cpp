/*
 * Reads and writes the focused-input message through its jsonFields() table; a failed read returns
 * a DecodeError.
 */
#include "protocol/FocusedInputMessages.h"

namespace quillmere {

Result<RemoteFocusedInputMessage, DecodeError> RemoteFocusedInputMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteFocusedInputMessage>(json, "RemoteFocusedInputMessage");
}

Json RemoteFocusedInputMessage::toJson() const { return writeJsonFields(*this); }

}  // namespace quillmere
