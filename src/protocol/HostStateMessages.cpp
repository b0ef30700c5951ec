/*
 * Converts the host's status, info, interruption and disconnect messages to and from JSON. Each
 * pair of functions delegates to the shared field readers and writers, which follow the struct's
 * jsonFields() table, so keys, fallbacks and date forms are chosen there and not here. Reading
 * returns either a complete message or a DecodeError, so callers must check the result before
 * using it.
 */
#include "protocol/HostStateMessages.h"

namespace quillmere {

Result<RemoteHostSessionStatusMessage, DecodeError> RemoteHostSessionStatusMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteHostSessionStatusMessage>(json, "RemoteHostSessionStatusMessage");
}

Json RemoteHostSessionStatusMessage::toJson() const { return writeJsonFields(*this); }

Result<RemoteHostInfoMessage, DecodeError> RemoteHostInfoMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteHostInfoMessage>(json, "RemoteHostInfoMessage");
}

Json RemoteHostInfoMessage::toJson() const { return writeJsonFields(*this); }

Result<RemoteStreamInterruptionMessage, DecodeError> RemoteStreamInterruptionMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteStreamInterruptionMessage>(json, "RemoteStreamInterruptionMessage");
}

Json RemoteStreamInterruptionMessage::toJson() const { return writeJsonFields(*this); }

Result<RemoteHostDisconnectMessage, DecodeError> RemoteHostDisconnectMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteHostDisconnectMessage>(json, "RemoteHostDisconnectMessage");
}

Json RemoteHostDisconnectMessage::toJson() const { return writeJsonFields(*this); }

}  // namespace quillmere
